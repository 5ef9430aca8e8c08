// Size of a model's recurrent state, from its hyperparameters.
//
// The public API reports a sequence's state size only through a context
// (llama_state_seq_get_size_ext), and only for what that sequence holds now;
// the rollback mirror's size is wanted from the model alone, so this reads the
// model's hyperparameters, which llama.cpp's shared library exports.
#include "orvex_ext.h"

#include "llama-model.h"

size_t llama_model_rs_size_bytes(const llama_model * model, uint32_t n_seq) {
    if (!model || n_seq == 0) {
        return 0;
    }
    const llama_hparams & hp = model->hparams;
    // Rolling (conv) and recurrent rows of every recurrent layer, F32 both, as
    // the library's recurrent memory keeps them; one set per sequence.
    const uint64_t per_layer = static_cast<uint64_t>(hp.n_embd_r()) + hp.n_embd_s();
    uint64_t       layers    = 0;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        if (hp.is_recr(il)) {
            layers++;
        }
    }
    return static_cast<size_t>(per_layer * layers * sizeof(float) * n_seq);
}
