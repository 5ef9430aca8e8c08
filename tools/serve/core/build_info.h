// Build information fixed when the program is configured: build number, commit
// identity, target, product name and version, and the start-up lines that
// name the build.
#pragma once

#include <cstdint>
#include <string>

namespace quellix {

int32_t build_number();
// Commit id; "src:<hash>" without a version-control identity, or
// "<commit>-dirty:<hash>" when the work tree had uncommitted changes.
const char * build_commit();
const char * build_target();
const char * product_version();
const char * product_name();

// "b<build_number>-<build_commit>", made once and kept for the process.
const std::string & build_info_string();

// The start-up banner and the line after it ("<product> (<version>), build <id>").
std::string build_banner_text();

// The build line printed once the routes are set up, with the warnings that a
// commit id without a version-control identity or from a dirty tree calls for.
std::string build_lines_text(const std::string & commit, const std::string & target);

}  // namespace quellix
