// SIGTERM and SIGINT taken by the program itself. InstalaParada blocks both in the calling thread, which must
// be the first one, before any other thread exists: every thread started later (the embedded database
// engine's among them) inherits the block, so no handler of theirs ever runs and the engine never shuts its
// connections down under a running import. One thread of our own waits for the two signals, records the
// first one and calls the given function there (not on the GUI thread). Steps poll SinalRecebido between
// items, so the item in hand is always finished.
#pragma once

#include <functional>
#include <string>

namespace imp {

// Once per process; later calls do nothing. aoReceber runs on the waiting thread for every signal received.
void InstalaParada(std::function<void(int sinal)> aoReceber);
// The first SIGTERM or SIGINT received since InstalaParada; 0 while none has come.
int SinalRecebido();
// "SIGTERM", "SIGINT", or the number.
std::string NomeSinal(int sinal);

} // namespace imp
