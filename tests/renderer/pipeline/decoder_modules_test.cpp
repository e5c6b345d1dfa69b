// The decoder stage runs the modules the engine hands it and no others: each descriptor
// function once, in table order, no more of them than the stage has slots for.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "renderer/pipeline/decoder_stage.h"
#include "tests/support/eventually.h"

namespace {

std::string g_described;  // the ids of the descriptor functions called, in order
std::atomic<int> g_opened{0}, g_steps{0};

template <char Id>
const DecoderOps* fake_module() {
  static const DecoderOps ops{Id, "fake", [](const DecoderParams*, const DecoderOps*) { ++g_opened; },
                              [] {}, []() -> int32_t {
                                ++g_steps;
                                return kDecodeEnded;
                              }};
  g_described += Id;
  return &ops;
}

int32_t stage_state() {
  std::lock_guard<std::mutex> lk(dec_lock());
  return dec_state_locked();
}

TEST(DecoderModules, TheStageRunsTheTableItIsGivenUpToItsSlots) {
  static_assert(kDecoderSlots < 9, "the table below must be longer than the stage's slots");
  constexpr DecoderModule kNine[] = {fake_module<'1'>, fake_module<'2'>, fake_module<'3'>,
                                     fake_module<'4'>, fake_module<'5'>, fake_module<'6'>,
                                     fake_module<'7'>, fake_module<'8'>, fake_module<'9'>};
  const std::string kept = std::string("123456789").substr(0, kDecoderSlots);
  dec_set_controller_wake([] {});
  dec_init(1, kNine);
  EXPECT_EQ(kept, g_described);
  for (char id : std::string("123456789"))
    EXPECT_EQ(kept.find(id) != std::string::npos, decoder_available(id)) << id;
  EXPECT_FALSE(decoder_available('f'));  // no decoder of its own: FLAC was not handed in

  dec_select('3', nullptr);
  EXPECT_EQ(1, g_opened.load());
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    dec_set_state_locked(DEC_RUNNING);
  }
  dec_wake();
  EXPECT_TRUE(testsupport::eventually([] { return stage_state() == DEC_ENDED; }));
  EXPECT_EQ(1, g_steps.load());
  dec_shutdown();
}

}  // namespace
