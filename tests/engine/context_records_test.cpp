// What the extension layer keeps for a context (the followed sequence, the
// requested micro-batch, the armed recurrent snapshot, the MTP head) goes
// with the context: llama_free drops it, so a context the allocator places at
// a freed one's address starts clean.
#include "engine_test_util.h"
#include "ext_state.h"
#include "orvex_ext.h"

#include <cstdint>

namespace {

using namespace engine_test;

bool layer_knows(uintptr_t ctx) {
    std::lock_guard<std::mutex> lk(orvex_ext::ctx_mutex());
    return orvex_ext::ctx_records().count(reinterpret_cast<const llama_context *>(ctx)) != 0;
}

TEST(ContextRecords, AFreedContextLeavesNothingToTheNextOne) {
    llama_model * m = shared_model_with_head("hybrid-mtp");
    ASSERT_NE(m, nullptr);
    context_ptr a = new_context(m, {});
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(orvex_mtp_head_init(a.get()));
    llama_mtp_set_seq(a.get(), 0);
    llama_set_n_ubatch(a.get(), 64);
    llama_token tok = tokenize(m, "hello").at(0);
    ASSERT_EQ(llama_decode(a.get(), llama_batch_get_one(&tok, 1)), 0);
    llama_gdn_record_arm(a.get(), 1);
    const uintptr_t old = reinterpret_cast<uintptr_t>(a.get());
    ASSERT_TRUE(layer_knows(old));

    a.reset();  // llama_free alone: no orvex_mtp_head_free before it
    // The old address is only a key here: nothing reads through it.
    EXPECT_FALSE(layer_knows(old));
    EXPECT_FALSE(orvex_mtp_has_head(reinterpret_cast<llama_context *>(old)));

    // Where the allocator puts the next context at the same address, it
    // starts clean; where it does not (as a rule here: the library allocates
    // in between), the two checks above are what shows it.
    context_ptr b = new_context(m, {});
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(orvex_mtp_has_head(b.get()));
    EXPECT_EQ(orvex_mtp_current_seq(b.get()), -1);
    EXPECT_EQ(orvex_requested_n_ubatch(b.get()), 0u);
    ::testing::internal::CaptureStderr();
    orvex_recurrent_mark_pos(b.get(), 0, 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nothing armed for seq 0"), std::string::npos) << log;
}

}  // namespace
