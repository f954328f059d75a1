// While both streams run on the provider's audio thread, the callbacks and
// the data calls allocate nothing and print nothing. Allocations are counted
// (and, on request, refused) by replacing malloc and operator new in this
// executable.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "sound_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRAVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DRAVIK_SANITIZED 1
#endif
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// Zero means that no allocation is refused.
std::atomic<size_t> g_refused_calloc_bytes{0};  // a calloc of this size fails once

// Counts the allocations of every thread, the provider's audio thread included. It runs inside
// malloc and so must not allocate anything itself.
void note_allocation() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// The sanitizers bring their own allocators; counting is done in plain builds.
#ifndef DRAVIK_SANITIZED
extern "C" {
// The C library's own entry points. The replacements below need them, because a call to plain
// malloc would come straight back to the replacement.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    note_allocation();
    size_t refused = count * size;
    // On a match the exchange sets the size back to 0, so only one allocation fails. The test for
    // non-zero keeps a calloc of 0 bytes from matching the idle state.
    if (refused && g_refused_calloc_bytes.compare_exchange_strong(refused, 0)) return nullptr;
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) {
    note_allocation();
    return __libc_realloc(pointer, size);
}
void free(void *pointer) { __libc_free(pointer); }
}
#endif

void *operator new(size_t size) {
    note_allocation();
    // In plain builds this malloc is the one above, so one `new` counts twice; the tests only
    // compare with zero or a lower bound. A size of 0 asks for one byte, because operator new may
    // not return null.
    if (void *p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

using namespace sound_test;

class Allocations : public SoundTest {};

TEST_F(Allocations, RunningStreamsAllocateAndPrintNothing) {
#ifdef DRAVIK_SANITIZED
    GTEST_SKIP() << "allocation counting needs the plain allocator";
#endif
    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, 50);
    start_library();
    open_streams();
    std::vector<int16_t> signal(1000, 3);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1), PLAT_OK);
    start_streams();
    std::vector<int16_t> buffer(960, 7);
    const uint64_t capturedBefore = dravik_sim_frames_captured(kMic);
    const uint64_t playedBefore = dravik_sim_frames_played(kHeadset);
    std::string printed;
    {
        StdoutCapture capture;
        g_allocations = 0;
        // Switched on after the capture object and the buffers exist, and off again before take(),
        // since all of these may allocate themselves.
        g_counting = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) {
            sound_inputData(buffer.data(), 960);
            sound_outputData(buffer.data(), 960);
            (void)sound_getRecordBufferlen();
            (void)sound_getPlayBufferlen();
            dravik_sim_read_playback(kHeadset, buffer.data(), buffer.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_counting = false;
        printed = capture.take();
    }
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(printed, "");
    // More than one period of 512 frames must have passed each way, or a count of zero would only
    // show that no callback ran.
    EXPECT_GT(dravik_sim_frames_captured(kMic), capturedBefore + 512);
    EXPECT_GT(dravik_sim_frames_played(kHeadset), playedBefore + 512);
    stop_streams();
}

TEST_F(Allocations, CaptureSetUpReportsAFailedBufferAllocation) {
#ifdef DRAVIK_SANITIZED
    GTEST_SKIP() << "refusing an allocation needs the plain allocator";
#endif
    start_library();
    output_of([] { ASSERT_EQ(sound_initRecord("uid-mic"), 1); });
    // Matches the capture buffer: 512 frames of one 16-bit channel are 1024 bytes. It is set after
    // the device was opened, so only the set-up can meet it.
    g_refused_calloc_bytes = 1024;
    const std::string text = output_of([] { EXPECT_EQ(sound_setupRecordDevice(8000, 16, 1), 0); });
    // Disarmed by hand in case no allocation had this size; otherwise a later one could fail in
    // its place.
    g_refused_calloc_bytes = 0;
    EXPECT_EQ(text, "Audio error: Could not allocate the capture buffer\n");
    // A later set-up that gets its buffer succeeds.
    output_of([] { EXPECT_EQ(sound_setupRecordDevice(8000, 16, 1), 1); });
}

TEST_F(Allocations, CounterSeesAllocations) {
#ifdef DRAVIK_SANITIZED
    GTEST_SKIP() << "allocation counting needs the plain allocator";
#endif
    g_allocations = 0;
    g_counting = true;
    SampleQueue *queue = queue_create(16);
    g_counting = false;
    queue_delete(queue);
    // The counter itself is tested here, since a counter that sees nothing would let the test of
    // the running streams pass.
    EXPECT_GE(g_allocations.load(), 2);
}

}  // namespace
