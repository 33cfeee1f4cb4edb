/*
 * Blocks SIGTERM and SIGINT in the calling thread, then one detached thread waits for them with
 * sigwait, records the first in gSinal and calls aoReceber for each signal; call_once makes later
 * installs do nothing.
 */
#include "import/UParada.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace imp {

namespace {

std::atomic<int> gSinal{0};
std::once_flag gInstalada;

sigset_t SinaisParada()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    return s;
}

} // namespace

void InstalaParada(std::function<void(int sinal)> aoReceber)
{
    std::call_once(gInstalada, [&] {
        const sigset_t s = SinaisParada();
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
        std::thread([s, aoReceber = std::move(aoReceber)] {
            for (;;) {
                int sinal = 0;
                if (sigwait(&s, &sinal) != 0) continue;
                int nenhum = 0;
                // Only replaces 0, so the first signal stays recorded while later ones still reach
                // aoReceber.
                gSinal.compare_exchange_strong(nenhum, sinal);
                if (aoReceber) aoReceber(sinal);
            }
        }).detach();
    });
}

int SinalRecebido() { return gSinal.load(); }

std::string NomeSinal(int sinal)
{
    switch (sinal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return std::to_string(sinal);
    }
}

} // namespace imp
