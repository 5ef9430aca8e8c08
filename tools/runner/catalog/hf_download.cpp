// Model and file downloads composed from the common library's download
// functions.
#include "hf_download.h"

#include "common.h"
#include "download.h"
#include "hf-cache.h"
#include "log.h"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

const char * const hf_download_partial_suffix = ".downloadInProgress";

namespace {

// For the span of one download: lowers the common library's log threshold
// below its error level when quiet (the setter is not thread-safe: the
// library's download threads do not run yet or any more), and at the end
// waits until the library's log thread has printed what the download logged,
// so that those lines come before the caller's own.
class library_log_scope {
  public:
    explicit library_log_scope(bool quiet) : quiet_(quiet), saved_(common_log_get_verbosity_thold()) {
        fflush(stdout);
        if (quiet_) {
            common_log_set_verbosity_thold(LOG_LEVEL_OUTPUT - 1);
        }
    }
    ~library_log_scope() {
        common_log_flush(common_log_main());
        if (quiet_) {
            common_log_set_verbosity_thold(saved_);
        }
    }
    library_log_scope(const library_log_scope &)             = delete;
    library_log_scope & operator=(const library_log_scope &) = delete;

  private:
    bool quiet_;
    int  saved_;
};

// Progress that shows nothing (the library draws its own bar when no
// callback is given).
class no_progress : public common_download_callback {
  public:
    void on_start(const common_download_progress &) override {}
    void on_update(const common_download_progress &) override {}
    void on_done(const common_download_progress &, bool) override {}
};

}  // namespace

int download_file(const std::string & url, const std::string & path, bool quiet) {
    library_log_scope    log_scope(quiet);
    no_progress          silent;
    common_download_opts opts;
    if (quiet) {
        opts.callback = &silent;
    }
    try {
        return common_download_file_single(url, path, opts, /*skip_etag=*/true);
    } catch (...) {
        return -1;
    }
}

std::string download_hf_model(const std::string & repo_ref, const std::string & token, bool quiet) {
    library_log_scope log_scope(quiet);
    try {
        common_params_model model;
        model.hf_repo = repo_ref;
        common_download_opts opts;
        opts.bearer_token = token;

        const common_download_hf_plan plan = common_download_get_hf_plan(model, opts);
        if (plan.primary.path.empty() || plan.model_files.empty()) {
            return std::string();
        }

        std::vector<common_download_task> tasks;
        for (const hf_cache::hf_file & f : plan.model_files) {
            tasks.emplace_back(f, opts);
        }
        // Throws when any file fails; files already in the cache are kept.
        common_download_run_tasks(tasks);

        std::string primary;
        for (const hf_cache::hf_file & f : plan.model_files) {
            const std::string done = hf_cache::finalize_file(f);
            // The snapshot entry must now name a whole file: the finalize
            // step hands back its path even when there was nothing to move.
            std::error_code ec;
            if (!fs::is_regular_file(done, ec)) {
                return std::string();
            }
            if (f.path == plan.primary.path) {
                primary = done;
            }
        }
        return primary;
    } catch (...) {
        return std::string();
    }
}
