// Profile files and router diagnostics: the binary routing profile (opened at
// set-up, one record per router output per generated token), the frequency
// profile preload, and the per-token gate entropy and layer lines of
// --log-entropy and --log-prob.
#include "run_state.h"
#include "run_text.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// The tensor's first row, as floats or int32 (the caller picks the type).
template <typename T>
bool read_row(ggml_tensor * t, std::vector<T> & out) {
    // A null tensor, one without a backend buffer and one with an empty row all give false, and
    // out keeps its old content.
    if (!t || !t->buffer || t->ne[0] <= 0) {
        return false;
    }
    // Copies ne[0] elements as raw bytes, from device memory too if the tensor lives there. T must
    // match the tensor's element type, since nothing is converted.
    out.resize((size_t) t->ne[0]);
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(T));
    return true;
}

}  // namespace

void routing_profile_open(run_ctx & rc) {
    const std::string & path   = rc.opts.profile_layers;
    bool                exists = false;
    // Whether the file exists must be known before it is opened for writing, because both modes
    // create a missing file. Only a new file gets a header; an existing one is extended with
    // records.
    if (FILE * probe = fopen(path.c_str(), "rb")) {
        exists = true;
        fclose(probe);
    }
    rc.routing_file = fopen(path.c_str(), exists ? "ab" : "wb");
    // The null handle is the signal that no profile is written: routing_profile_record then
    // returns at once and the run continues.
    if (!rc.routing_file) {
        return;
    }
    if (!exists) {
        // The header is two int32 values: the number of router outputs, or 43 when the library
        // reports none yet, and the 6 ids that each record holds.
        const int32_t n         = orvex_lora_mix_get_argsort_count();
        const int32_t header[2] = { n >= 1 ? n : 43, 6 };
        fwrite(header, sizeof(int32_t), 2, rc.routing_file);
    }
    run_debug("[PROFILE] %s expert routing to %s\n", exists ? "Appending" : "Writing", path.c_str());
}

void routing_profile_record(run_ctx & rc) {
    if (!rc.routing_file) {
        return;
    }
    const int32_t n = orvex_lora_mix_get_argsort_count();
    for (int32_t r = 0; r < n; ++r) {
        std::vector<int32_t> ids;
        if (!read_row(orvex_lora_mix_get_argsort_output(r), ids)) {
            continue;
        }
        // Records have a fixed size of six int32, or 24 bytes. A shorter row is padded with zeros,
        // so {5,9} is stored as 5,9,0,0,0,0, and a longer one is cut after six. An output that
        // cannot be read writes no record.
        int32_t rec[6] = { 0, 0, 0, 0, 0, 0 };
        for (size_t k = 0; k < ids.size() && k < 6; ++k) {
            rec[k] = ids[k];
        }
        fwrite(rec, sizeof(int32_t), 6, rc.routing_file);
    }
    fflush(rc.routing_file);
}

void router_diagnostics(run_ctx & rc, llama_token token) {
    const run_options & o = rc.opts;
    if (!rc.opt_moe || !(o.log_entropy || o.log_prob)) {
        return;
    }
    const int32_t       n_layer = llama_model_n_layer(rc.model);
    // -1 marks a layer whose probabilities could not be read; both reports below skip such layers.
    std::vector<double> entropy((size_t) std::max(n_layer, 0), -1.0);
    int32_t             n_expert = 256;
    double              sum      = 0.0;
    int32_t             known    = 0;
    for (int32_t l = 0; l < n_layer; ++l) {
        ggml_tensor * t = orvex_lora_mix_get_gating_probs(l);
        // Layer 0 alone sets the expert count used for the maximum entropy; if it has no readable
        // shape, 256 is assumed.
        if (l == 0) {
            n_expert = (t && t->ne[0] > 0) ? (int32_t) t->ne[0] : 256;
        }
        std::vector<float> p;
        if (!read_row(t, p)) {
            continue;
        }
        double s = 0.0;
        for (float v : p) {
            s += v;
        }
        // A row that does not sum to about 1 is taken as raw scores and put through a softmax.
        // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. The
        // row {2,0} sums to 2 and becomes about {0.88,0.12}.
        if (s < 0.9 || s > 1.1) {
            float mx = p.empty() ? 0.0f : p[0];
            for (float v : p) {
                mx = std::max(mx, v);
            }
            double z = 0.0;
            for (float & v : p) {
                v = (float) std::exp((double) v - mx);
                z += v;
            }
            for (float & v : p) {
                v = z > 0 ? (float) (v / z) : 0.0f;
            }
        }
        // Shannon entropy in nats. Values up to 1e-10 are left out, since 0 times log(0) would
        // give NaN. Four experts at 0.25 each give ln 4, about 1.386.
        double h = 0.0;
        for (float v : p) {
            if (v > 1e-10f) {
                h -= (double) v * std::log((double) v);
            }
        }
        entropy[(size_t) l] = h;
        sum += h;
        ++known;
    }
    // The entropy of a uniform choice among n_expert experts is the largest possible, so it serves
    // as the 100% mark.
    const double ln_e = std::log((double) n_expert);
    if (o.log_entropy && known > 0) {
        const double avg = sum / known;
        run_debug("[GATE-ENTROPY] token=%d avg=%.3f nats (%.1f%% of max=%.2f) layers=%d\n", token, avg,
                  100.0 * avg / ln_e, ln_e, known);
        for (int32_t l = 0; l < n_layer; ++l) {
            if (entropy[(size_t) l] >= 0) {
                run_debug("[GATE-ENTROPY] token=%d layer=%d entropy=%.3f nats (%.1f%%)\n", token, l,
                          entropy[(size_t) l], 100.0 * entropy[(size_t) l] / ln_e);
            }
        }
    }
    if (!o.log_prob) {
        return;
    }
    const int32_t n_out  = orvex_lora_mix_get_argsort_count();
    const int32_t n_used = orvex_moe_optimizer_get_n_expert_used(rc.opt);
    // r counts router outputs while l counts layers, and the two differ when some layers have no
    // router. If layer 0 has no readable probabilities, layer 1 takes output 0.
    int32_t       r      = 0;
    for (int32_t l = 0; l < n_layer; ++l) {
        const double h = entropy[(size_t) l];
        if (h < 0) {
            continue;
        }
        std::string line;
        char        head[160];
        // With a single expert ln_e is 0, so the difficulty is given as 0.5 instead of dividing by
        // zero.
        snprintf(head, sizeof(head), "[LAYER] token=%d layer=%d difficulty=%.4f entropy=%.3f", token, l,
                 ln_e > 0 ? h / ln_e : 0.5, h);
        line = head;

        // The optimizer's routing, unless it is missing, counts 0, 1, 2, ...
        // or names an expert outside 0..255: then the router output r.
        std::string     experts;
        const int32_t * prev     = orvex_moe_optimizer_get_prev_routing(rc.opt, l);
        const int32_t   count    = std::min(n_used, 8);
        bool            use_prev = prev && n_used >= 1;
        if (use_prev) {
            // Routing {0,1,2} is rejected as a plain count, while {3,0,7} is used. With one expert
            // per token, a lone 0 also counts as identity and falls through to the router output.
            bool identity = true;
            for (int32_t k = 0; k < count; ++k) {
                identity = identity && prev[k] == k;
                use_prev = use_prev && prev[k] >= 0 && prev[k] <= 255;
            }
            use_prev = use_prev && !identity;
        }
        if (use_prev) {
            for (int32_t k = 0; k < count; ++k) {
                experts += (k ? "," : "") + std::to_string(prev[k]);
            }
        } else if (r < n_out) {
            std::vector<int32_t> ids;
            if (read_row(orvex_lora_mix_get_argsort_output(r), ids)) {
                for (size_t k = 0; k < ids.size() && k < 8; ++k) {
                    // An id outside 0 to 255 is printed as -1, so the remaining ids keep their
                    // places in the list.
                    const int32_t id = (ids[k] < 0 || ids[k] > 255) ? -1 : ids[k];
                    experts += (k ? "," : "") + std::to_string(id);
                }
            }
        }
        if (!experts.empty()) {
            line += " experts=" + experts;
        }
        run_debug("%s\n", line.c_str());
        // Advances even when the optimizer's routing was printed, so that r stays in step with the
        // layers that have a router.
        if (r < n_out) {
            ++r;
        }
    }
}

// Returns the number of layers handed to the optimizer. A file that cannot be opened gives 0 and a
// debug line, and entries with a negative layer or no experts are skipped and not counted.
int preload_frequency_profile(run_ctx & rc) {
    std::ifstream in(rc.freq_path, std::ios::binary);
    if (!in) {
        run_debug("[FREQ] WARNING: cannot open frequency profile: %s\n", rc.freq_path.c_str());
        return 0;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    int count = 0;
    for (const freq_layer & fl : parse_freq_profile(ss.str())) {
        if (fl.layer >= 0 && !fl.experts.empty()) {
            orvex_moe_optimizer_set_preload_experts(rc.opt, fl.layer, fl.experts.data(), (int32_t) fl.experts.size());
            ++count;
        }
    }
    run_debug("[FREQ] Loaded frequency profile: %d layers from %s\n", count, rc.freq_path.c_str());
    return count;
}
