#pragma once
#include <cstdint>
#include <string>

// Two start-up steps of the run sequence: the wait for the network, and placing the
// whole process on one processor.

// Returns once a usable LAN address is up (no limit) and then internet access is there,
// or limit_seconds after the address came.
void server_wait_for_network(const std::string& bindIp, int limit_seconds);

// The id of the processor set for one logical processor; 0 with a reason when this PC
// does not have exactly four logical processors or that one is not there.
uint32_t find_core_cpu_set(int logical_processor, const char*& reason);
// The same choice for a given processor count.
uint32_t core_cpu_set_for(int processor_count, int logical_processor, const char*& reason);
bool pin_to_core(int logical_processor, const char*& reason);
// Takes the placement off a process this one started.
bool unpin_process(int pid);
