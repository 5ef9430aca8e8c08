// Model information commands: info, list (ls), show and rm (remove).
#pragma once

#include <cstdint>
#include <string>

void cmd_info();
void cmd_list();
// 0 shown; 1 not a readable GGUF; 2 the name does not resolve.
int cmd_show(const std::string & model);
// 0 removed (or already gone); 1 refused (empty or ambiguous name, or the
// deletion failed); 2 nothing matching in the models folder.
int cmd_rm(const std::string & model);

// "F32", "F16", "Q4_0", "Q8_0", "Q4_K_M", else "Q<n>"; "?" when the file is no
// readable GGUF or has no (u32) "general.file_type". Reads the header only up
// to that key.
std::string quant_label(const std::string & path);
// "%.1f GB" of bytes * 1e-9, "%.0f MB" of bytes * 1e-6.
std::string size_gb_text(uint64_t bytes);
std::string size_mb_text(uint64_t bytes);
