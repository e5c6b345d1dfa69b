#pragma once
#include <string>
#include <vector>

#include "renderer/services/neighbour_calls.h"
#include "renderer/services/player_state.h"

// An engine, DAC watch and GENA that record what the services asked of them.
struct FakeNeighbours {
  EngineStatus status;
  // In the engine client's own codes, read as the real calls read them.
  int32_t playResult = 0, pauseResult = 0, nextResult = 1, seekResult = 0;
  std::string currentUri;  // what engine_current_uri answers
  std::string nextUri;
  std::string dacError;
  std::vector<std::string> calls;
  std::vector<uint32_t> seeks;
  std::vector<int> genaMasks;

  FakeNeighbours() {
    reset_neighbour_calls();
    NeighbourCalls& c = neighbour_calls();
    c.engine_status = [this] { return status; };
    c.engine_set_current = [this](const std::string& uri, const std::string& type, uint32_t ms) {
      calls.push_back("set_current " + uri + " " + type + " " + std::to_string(ms));
      currentUri = uri;
      nextUri.clear();
    };
    c.engine_set_next = [this](const std::string& uri, const std::string& type, uint32_t ms) {
      calls.push_back("set_next " + uri + " " + type + " " + std::to_string(ms));
      nextUri = uri;
    };
    c.engine_play = [this] { calls.push_back("play"); return play_pause_call(playResult); };
    c.engine_pause = [this] { calls.push_back("pause"); return play_pause_call(pauseResult); };
    c.engine_stop = [this] { calls.push_back("stop"); return EngineCall::kDone; };
    c.engine_next = [this] {
      calls.push_back("next");
      if (nextResult == 1) {
        currentUri = nextUri;
        nextUri.clear();
      }
      return next_call(nextResult);
    };
    c.engine_seek = [this](uint32_t ms) {
      calls.push_back("seek");
      seeks.push_back(ms);
      return seek_call(seekResult);
    };
    c.engine_current_uri = [this] { return currentUri; };
    c.dac_error_text = [this] { return dacError; };
    c.gena_post_event = [this](const Config&, int mask) { genaMasks.push_back(mask); };
    // A fresh transport for every test.
    PlayerStateStore& store = player_state_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.state = PlayerState{};
    store.metadata.clear();
  }
  ~FakeNeighbours() { reset_neighbour_calls(); }
};
