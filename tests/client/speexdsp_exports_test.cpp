// The speexdsp functions exported by libdravikclient: every name is found
// through a dlopen'ed libdravikclient handle and is defined in
// libdravikclient itself, and the same call sequences give the same results
// through libdravikclient's entry points as through the system library's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <speex/speex_echo.h>
#include <speex/speex_jitter.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dravikclient/speex_buffer.h"

namespace {

// The exported functions, reached through one library's handle.
struct Api {
// Each entry of the list becomes one function pointer member with that entry's exact signature.
// The same list also builds kNames and the lookups in load_api, so an entry added to it reaches
// all three together.
#define DRAVIK_SPEEXDSP_FUNCTION(ret, name, params, args) ret(*name) params = nullptr;
#include "libdravikclient/speexdsp/speexdsp_functions.h"
#undef DRAVIK_SPEEXDSP_FUNCTION
};

const char *const kNames[] = {
#define DRAVIK_SPEEXDSP_FUNCTION(ret, name, params, args) #name,
#include "libdravikclient/speexdsp/speexdsp_functions.h"
#undef DRAVIK_SPEEXDSP_FUNCTION
};

// The library is opened on the first call and stays open, which keeps the pointers taken from its
// handle valid. A failed open is remembered as null and not retried. RTLD_LOCAL keeps its symbols
// from satisfying lookups by libraries loaded later, which matters because both libraries define
// the same names.
void *dravikclient_handle() {
    static void *handle = dlopen(DRAVIKCLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

void *speexdsp_handle() {
    static void *handle = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The cast takes its type from the member being filled, so each pointer keeps the signature given
// in the list. A name that dlsym cannot find is stored as null.
Api load_api(void *handle) {
    Api api;
#define DRAVIK_SPEEXDSP_FUNCTION(ret, name, params, args) \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name));
#include "libdravikclient/speexdsp/speexdsp_functions.h"
#undef DRAVIK_SPEEXDSP_FUNCTION
    return api;
}

// dladdr maps an address back to the loaded object that contains it. The result is an empty string
// when no object does.
std::string file_defining(void *address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

TEST(SpeexdspExports, EveryNameIsDefinedInLibdravikclient) {
    // A null handle has to stop the test here: on Linux dlsym takes null as RTLD_DEFAULT and would
    // search the global scope instead of this library.
    ASSERT_NE(dravikclient_handle(), nullptr) << dlerror();
    ASSERT_NE(speexdsp_handle(), nullptr) << dlerror();
    void *own_function = dlsym(dravikclient_handle(), "mix");
    ASSERT_NE(own_function, nullptr);
    const std::string own_file = file_defining(own_function);
    for (const char *name : kNames) {
        void *ours = dlsym(dravikclient_handle(), name);
        ASSERT_NE(ours, nullptr) << name;
        // Finding the name is not enough, because dlsym on a handle also searches the library's
        // dependencies and could return the system library's function. The file that holds the
        // address must therefore be the one that holds "mix".
        EXPECT_EQ(file_defining(ours), own_file) << name;
        EXPECT_NE(ours, dlsym(speexdsp_handle(), name)) << name;
    }
}

// ---- The same call sequences through both libraries ---------------------------------
//
// Each scenario records every result it sees; the records must be equal.

struct Record {
    std::vector<int64_t> values;
    void add(int64_t v) { values.push_back(v); }
    // Floats are recorded by bit pattern, so the comparison is exact with no tolerance: 0.0 and
    // -0.0 count as different, while two NaNs with the same bits count as equal. memcpy reads the
    // bits without breaking the aliasing rules.
    void add_floats(const float *f, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            int32_t bits;
            memcpy(&bits, &f[i], sizeof bits);
            add(bits);
        }
    }
    template <class T>
    void add_all(const T *v, size_t n) {
        for (size_t i = 0; i < n; ++i) add(static_cast<int64_t>(v[i]));
    }
};

// A sine plus a repeatable pseudo-noise term between -200 and 200. For i = 1, 7919 % 401 is 300,
// which adds 100. No random source is involved, so both libraries get identical input. The
// amplitude must leave room for those 200 to stay within int16_t; the largest used here, 9000,
// peaks near 9200.
std::vector<int16_t> test_signal(size_t count, double step, double amplitude) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(amplitude * sin(static_cast<double>(i) * step) +
                                      static_cast<double>((i * 7919) % 401) - 200.0);
    return out;
}

Record ring_buffer_scenario(const Api &api) {
    Record r;
    SpeexBuffer *ring = api.speex_buffer_init(64);
    char bytes[256];
    // The cast keeps the low byte, so i = 20 gives 260 and stores 4. As 13 is odd, the 256 entries
    // are all different, and a byte taken from the wrong place shows up in the record.
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i * 13);
    r.add(api.speex_buffer_write(ring, bytes, 40));
    r.add(api.speex_buffer_writezeros(ring, 10));
    // 40 written bytes and 10 zeros fit in the 64, so 50 are held here and the read of 30 leaves
    // 20 in the ring when it is resized.
    r.add(api.speex_buffer_get_available(ring));
    char out[256] = {};
    r.add(api.speex_buffer_read(ring, out, 30));
    r.add_all(out, 30);
    r.add(api.speex_buffer_resize(ring, 128));
    r.add(api.speex_buffer_write(ring, bytes + 40, 100));  // overwrites the oldest
    r.add(api.speex_buffer_get_available(ring));
    r.add(api.speex_buffer_read(ring, out, 140));  // short read, zero-filled
    r.add_all(out, 140);
    api.speex_buffer_destroy(ring);
    return r;
}

Record resampler_scenario(const Api &api) {
    Record r;
    int err = -1;
    SpeexResamplerState *rs = api.speex_resampler_init(1, 48000, 8000, 5, &err);
    r.add(err);
    const std::vector<int16_t> in = test_signal(960, 0.01, 9000.0);
    std::vector<float> in_f(in.begin(), in.end());
    for (int round = 0; round < 3; ++round) {
        std::vector<int16_t> out(200);
        // Both lengths are in-out: they go in as the samples offered and the room available, and
        // come back as the samples consumed and produced, so they are set again before each call.
        // At 48000 to 8000 the 960 inputs make about 160 outputs, so the input runs out before the
        // room for 200 does. The filter history carries over from round to round.
        spx_uint32_t in_len = 960, out_len = 200;
        r.add(api.speex_resampler_process_int(rs, 0, in.data(), &in_len, out.data(), &out_len));
        r.add(in_len);
        r.add(out_len);
        r.add_all(out.data(), out_len);
    }
    std::vector<float> out_f(200);
    spx_uint32_t in_len = 960, out_len = 200;
    r.add(api.speex_resampler_process_float(rs, 0, in_f.data(), &in_len, out_f.data(), &out_len));
    r.add_floats(out_f.data(), out_len);

    spx_uint32_t a = 0, b = 0;
    int quality = 0;
    r.add(api.speex_resampler_set_rate(rs, 44100, 16000));
    api.speex_resampler_get_rate(rs, &a, &b);
    r.add(a);
    r.add(b);
    r.add(api.speex_resampler_set_rate_frac(rs, 3, 1, 48000, 16000));
    api.speex_resampler_get_ratio(rs, &a, &b);
    r.add(a);
    r.add(b);
    r.add(api.speex_resampler_set_quality(rs, 8));
    api.speex_resampler_get_quality(rs, &quality);
    r.add(quality);
    api.speex_resampler_set_input_stride(rs, 1);
    api.speex_resampler_get_input_stride(rs, &a);
    api.speex_resampler_set_output_stride(rs, 1);
    api.speex_resampler_get_output_stride(rs, &b);
    r.add(a);
    r.add(b);
    r.add(api.speex_resampler_get_input_latency(rs));
    r.add(api.speex_resampler_get_output_latency(rs));
    r.add(api.speex_resampler_skip_zeros(rs));
    r.add(api.speex_resampler_reset_mem(rs));
    // After the change to 3:1, 960 inputs could make 320 outputs, so this time the room for 200 is
    // the limit. The reset just before clears the filter history left by the earlier rounds.
    in_len = 960, out_len = 200;
    r.add(api.speex_resampler_process_float(rs, 0, in_f.data(), &in_len, out_f.data(), &out_len));
    r.add_floats(out_f.data(), out_len);
    api.speex_resampler_destroy(rs);

    // Two interleaved channels with a fractional ratio.
    SpeexResamplerState *stereo = api.speex_resampler_init_frac(2, 2, 1, 16000, 8000, 4, &err);
    r.add(err);
    std::vector<int16_t> out2(960);
    // Interleaved lengths count samples per channel: 480 here stands for the 960 values in the
    // buffer, and the record takes 2 * out_len values.
    in_len = 480, out_len = 480;
    r.add(api.speex_resampler_process_interleaved_int(stereo, in.data(), &in_len, out2.data(), &out_len));
    r.add_all(out2.data(), 2 * out_len);
    std::vector<float> out2_f(960);
    in_len = 480, out_len = 480;
    r.add(
        api.speex_resampler_process_interleaved_float(stereo, in_f.data(), &in_len, out2_f.data(), &out_len));
    r.add_floats(out2_f.data(), 2 * out_len);
    api.speex_resampler_destroy(stereo);

    for (int code = 0; code <= 6; ++code) {
        const char *text = api.speex_resampler_strerror(code);
        // The text is recorded character by character because each library has its own copy of the
        // strings, so the pointers would differ even when the messages agree.
        r.add_all(text, strlen(text));
    }
    return r;
}

Record echo_scenario(const Api &api) {
    Record r;
    constexpr int kFrame = 160;
    SpeexEchoState *echo = api.speex_echo_state_init(kFrame, 800);
    int value = 0;
    r.add(api.speex_echo_ctl(echo, SPEEX_ECHO_GET_FRAME_SIZE, &value));
    r.add(value);
    const std::vector<int16_t> far = test_signal(kFrame * 40, 0.3, 8000.0);
    std::vector<int16_t> near(far.size()), out(kFrame);
    // The microphone hears the far end 30 samples late at a third of its level, well inside the
    // 800-sample filter. The first 30 samples have no source yet and are silent.
    for (size_t i = 0; i < far.size(); ++i) near[i] = static_cast<int16_t>(i >= 30 ? far[i - 30] / 3 : 0);
    for (int f = 0; f < 40; ++f) {
        const int16_t *played = far.data() + f * kFrame;
        const int16_t *captured = near.data() + f * kFrame;
        // Three ways of cancelling take turns on one state, so each also runs on what the others
        // left behind. In the split form, playback comes first because capture draws on the audio
        // it queued.
        if (f % 3 == 0) {
            api.speex_echo_cancellation(echo, captured, played, out.data());
        } else if (f % 3 == 1) {
            api.speex_echo_cancel(echo, captured, played, out.data(), nullptr);
        } else {
            api.speex_echo_playback(echo, played);
            api.speex_echo_capture(echo, captured, out.data());
        }
        r.add_all(out.data(), kFrame);
    }
    // The first frame is run once more after the reset, so anything that only one library's reset
    // leaves behind changes the output.
    api.speex_echo_state_reset(echo);
    api.speex_echo_cancellation(echo, near.data(), far.data(), out.data());
    r.add_all(out.data(), kFrame);
    api.speex_echo_state_destroy(echo);

    SpeexEchoState *multi = api.speex_echo_state_init_mc(kFrame, 400, 1, 2);
    std::vector<int16_t> two_speakers(2 * kFrame);
    // Speaker samples are interleaved, so mono sample i goes to positions 2i and 2i + 1 and both
    // speakers play the same signal.
    for (int i = 0; i < kFrame; ++i)
        two_speakers[static_cast<size_t>(2 * i)] = two_speakers[static_cast<size_t>(2 * i + 1)] =
            far[static_cast<size_t>(i)];
    api.speex_echo_cancellation(multi, near.data(), two_speakers.data(), out.data());
    r.add_all(out.data(), kFrame);
    api.speex_echo_state_destroy(multi);
    return r;
}

// The decorrelator draws its noise from rand(); a fixed seed makes the runs
// through both libraries comparable.
Record decorrelator_scenario(const Api &api) {
    Record r;
    constexpr int kFrame = 160;
    // Seeding belongs inside the scenario because it runs once per library in the same process:
    // with a single seed outside, the second run would continue the rand() sequence where the
    // first stopped.
    srand(7);
    SpeexDecorrState *decorrelator = api.speex_decorrelate_new(16000, 2, kFrame);
    const std::vector<int16_t> stereo = test_signal(2 * kFrame * 12, 0.05, 8000.0);
    std::vector<int16_t> out(2 * kFrame);
    for (int f = 0; f < 12; ++f) {
        // The last argument is the strength, which climbs from 0 to 110 in steps of 10 over the
        // twelve frames.
        api.speex_decorrelate(decorrelator, stereo.data() + 2 * kFrame * f, out.data(), f * 10);
        r.add_all(out.data(), out.size());
    }
    api.speex_decorrelate_destroy(decorrelator);
    return r;
}

Record preprocess_scenario(const Api &api) {
    Record r;
    constexpr int kFrame = 160;
    SpeexPreprocessState *pre = api.speex_preprocess_state_init(kFrame, 8000);
    int on = 1, value = 0;
    r.add(api.speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on));
    r.add(api.speex_preprocess_ctl(pre, SPEEX_PREPROCESS_GET_NOISE_SUPPRESS, &value));
    r.add(value);
    std::vector<int16_t> signal = test_signal(kFrame * 30, 0.7, 3000.0);
    for (int f = 0; f < 30; ++f) {
        // Frames are processed in place, so the signal is not const and each frame is used once.
        // The estimate update returns nothing, and for those frames only the samples are recorded.
        int16_t *frame = signal.data() + f * kFrame;
        if (f % 3 == 0)
            r.add(api.speex_preprocess_run(pre, frame));
        else if (f % 3 == 1)
            r.add(api.speex_preprocess(pre, frame, nullptr));
        else
            api.speex_preprocess_estimate_update(pre, frame);
        r.add_all(frame, kFrame);
    }
    api.speex_preprocess_state_destroy(pre);
    return r;
}

Record jitter_scenario(const Api &api) {
    Record r;
    JitterBuffer *jitter = api.jitter_buffer_init(20);
    int margin = 20;
    r.add(api.jitter_buffer_ctl(jitter, JITTER_BUFFER_SET_MARGIN, &margin));
    char payload[8] = "payload";
    // Packets arrive out of order, one is lost.
    const spx_uint32_t order[] = {0, 2, 1, 3, 5, 6, 4, 8, 9, 10, 11, 12};
    for (spx_uint32_t n : order) {
        // One payload buffer serves all packets, as the jitter buffer copies the bytes when no
        // destroy callback is set. Packet 7 is the one that never arrives.
        payload[0] = static_cast<char>('a' + n);
        JitterBufferPacket packet = {payload, 8, n * 20, 20, static_cast<spx_uint16_t>(n), n};
        api.jitter_buffer_put(jitter, &packet);
    }
    char received[16];
    for (int tick = 0; tick < 12; ++tick) {
        JitterBufferPacket got = {received, sizeof received, 0, 0, 0, 0};
        spx_int32_t offset = 0;
        r.add(api.jitter_buffer_get(jitter, &got, 20, &offset));
        r.add(got.timestamp);
        r.add(got.len);
        r.add(offset);
        // The get above replaced len with the length of the packet it returned, so the full
        // capacity has to be restored before the buffer is offered again.
        got.len = sizeof received;
        r.add(api.jitter_buffer_get_another(jitter, &got));
        r.add(api.jitter_buffer_get_pointer_timestamp(jitter));
        if (tick % 4 == 0) api.jitter_buffer_remaining_span(jitter, 5);
        api.jitter_buffer_tick(jitter);
    }
    JitterBufferPacket late = {payload, 8, 300, 20, 15, 0};
    spx_int32_t offset = 0;
    r.add(api.jitter_buffer_update_delay(jitter, &late, &offset));
    r.add(offset);
    api.jitter_buffer_reset(jitter);
    r.add(api.jitter_buffer_get_pointer_timestamp(jitter));
    api.jitter_buffer_destroy(jitter);
    return r;
}

TEST(SpeexdspExports, SameResultsAsTheSystemLibrary) {
    ASSERT_NE(dravikclient_handle(), nullptr) << dlerror();
    ASSERT_NE(speexdsp_handle(), nullptr) << dlerror();
    const Api ours = load_api(dravikclient_handle());
    const Api direct = load_api(speexdsp_handle());
    struct Scenario {
        const char *name;
        Record (*run)(const Api &);
    };
    const Scenario scenarios[] = {
        {"ring buffer", ring_buffer_scenario}, {"resampler", resampler_scenario},
        {"echo canceller", echo_scenario},     {"decorrelator", decorrelator_scenario},
        {"preprocessor", preprocess_scenario}, {"jitter buffer", jitter_scenario},
    };
    for (const Scenario &s : scenarios) {
        const Record expected = s.run(direct);
        // The vectors are compared whole, so a differing number of results fails as well as a
        // differing value.
        EXPECT_EQ(s.run(ours).values, expected.values) << s.name;
        // Two empty records would also be equal; this makes sure the scenario produced results to
        // compare.
        EXPECT_GT(expected.values.size(), 10u) << s.name;
    }
}

}  // namespace
