// The device providers by name, and the choice among them: the provider
// named in the environment; else the simulated devices when a caller
// declared any; else the machine's own, through its sound server when one
// answers, else through ALSA.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common/mutex.h"
#include "providers/alsa/alsa_provider.h"
#include "providers/provider.h"
#include "providers/pulse/pulse_provider.h"
#include "providers/sim/sim_provider.h"

namespace dravik::platform {

namespace {

// A sound server that takes longer than this to answer is taken for absent.
constexpr int kServerAnswerMs = 300;

DeviceProvider &simulated_provider() { return SimProvider::instance(); }

struct ProviderEntry {
    const char *name;
    DeviceProvider &(*instance)();
};

// Every provider the layer is built with, the simulated one first.
constexpr ProviderEntry kProviders[] = {
    {"simulated", simulated_provider},
    {"alsa", alsa_provider},
    {"pulse", pulse_provider},
};

// Serialises the choices, so that one connection attempt runs at a time.
// The last choice is read without it.
Mutex g_choiceMutex;
std::atomic<DeviceProvider *> g_machine{nullptr};

DeviceProvider &choose_machine_provider() DRAVIK_REQUIRES(g_choiceMutex) {
    return pulse_server_answers(kServerAnswerMs) ? pulse_provider() : alsa_provider();
}

DeviceProvider &machine_provider() {
    if (DeviceProvider *chosen = g_machine.load(std::memory_order_acquire)) return *chosen;
    MutexLock lock(g_choiceMutex);
    if (!g_machine.load(std::memory_order_relaxed)) g_machine.store(&choose_machine_provider());
    return *g_machine.load(std::memory_order_relaxed);
}

DeviceProvider *named_in_environment() { return provider_named(getenv(kProviderVariable)); }

}  // namespace

DeviceProvider *provider_named(const char *name) {
    if (!name) return nullptr;
    for (const ProviderEntry &entry : kProviders)
        if (strcmp(entry.name, name) == 0) return &entry.instance();
    return nullptr;
}

void refresh_machine_provider() {
    if (named_in_environment() || SimProvider::instance().hasDevices()) return;  // not in use
    MutexLock lock(g_choiceMutex);
    g_machine.store(&choose_machine_provider(), std::memory_order_release);
}

DeviceProvider &active_provider() {
    if (DeviceProvider *named = named_in_environment()) return *named;
    SimProvider &sim = SimProvider::instance();
    if (sim.hasDevices()) return sim;
    return machine_provider();
}

}  // namespace dravik::platform
