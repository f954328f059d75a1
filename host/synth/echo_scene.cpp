#include "synth/echo_scene.h"

#include <math.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <complex>
#include <random>

#include "dravikclient/fft.h"
#include "synth/speech.h"

namespace {

constexpr double kVoiceDbfs = -20.0;
constexpr double kNoiseDbfs = -45.0;
constexpr double kFadeSeconds = 0.010;
constexpr double kFullScale = 32768.0;

using Complex = std::complex<double>;

int power_of_two_at_least(size_t n) {
    int p = 1;
    while (static_cast<size_t>(p) < n) p <<= 1;
    return p;
}

double from_dbfs(double dbfs) { return kFullScale * pow(10.0, dbfs / 20.0); }

// Linear convolution by overlap-add over the client library's transform.
std::vector<float> convolve(const std::vector<float> &x, const std::vector<float> &h) {
    const int block = power_of_two_at_least(h.size());
    const int points = 2 * block;
    std::vector<float> response(2 * static_cast<size_t>(points), 0.0f), work(response.size());
    for (size_t i = 0; i < h.size(); ++i) response[2 * i] = h[i];
    fft(response.data(), points, -1);
    std::vector<float> y(x.size() + h.size(), 0.0f);
    for (size_t start = 0; start < x.size(); start += static_cast<size_t>(block)) {
        std::fill(work.begin(), work.end(), 0.0f);
        const size_t count = std::min(static_cast<size_t>(block), x.size() - start);
        for (size_t i = 0; i < count; ++i) work[2 * i] = x[start + i];
        fft(work.data(), points, -1);
        for (int k = 0; k < points; ++k) {
            const size_t i = 2 * static_cast<size_t>(k);
            const float re = work[i] * response[i] - work[i + 1] * response[i + 1];
            const float im = work[i] * response[i + 1] + work[i + 1] * response[i];
            work[i] = re;
            work[i + 1] = im;
        }
        fft(work.data(), points, 1);
        for (size_t i = 0; i < static_cast<size_t>(points) && start + i < y.size(); ++i)
            y[start + i] += work[2 * i] / static_cast<float>(points);
    }
    y.resize(x.size());
    return y;
}

// RMS over the 20 ms frames within 35 dB of the loudest one (speech without
// its pauses).
double active_rms(const std::vector<float> &x, int rate) {
    const size_t frame = static_cast<size_t>(rate / 50);
    std::vector<double> energies;
    for (size_t start = 0; start + frame <= x.size(); start += frame) {
        double sum = 0;
        for (size_t i = start; i < start + frame; ++i) sum += static_cast<double>(x[i]) * x[i];
        energies.push_back(sum / static_cast<double>(frame));
    }
    if (energies.empty()) return 0.0;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    double sum = 0;
    size_t count = 0;
    for (double e : energies)
        if (e > loudest * 3.16e-4) {
            sum += e;
            ++count;
        }
    return count ? sqrt(sum / static_cast<double>(count)) : 0.0;
}

void scale(std::vector<float> *x, double factor) {
    for (float &v : *x) v = static_cast<float>(v * factor);
}

// 1 inside the spans of the listed kinds of talk, ramped over 10 ms at each edge.
std::vector<float> gate(const EchoScene &scene, size_t length, Talk a, Talk b) {
    std::vector<float> g(length, 0.0f);
    const size_t fade = static_cast<size_t>(kFadeSeconds * scene.rate);
    for (const EchoScene::Span &span : scene.spans) {
        if (span.talk != a && span.talk != b) continue;
        for (size_t n = span.begin; n < span.end; ++n) {
            const size_t edge = std::min(n - span.begin, span.end - 1 - n);
            g[n] = edge >= fade ? 1.0f : static_cast<float>(0.5 - 0.5 * cos(M_PI * edge / fade));
        }
    }
    // Neighbouring spans of the same talker need no fade between them.
    for (size_t s = 1; s < scene.spans.size(); ++s) {
        const EchoScene::Span &left = scene.spans[s - 1], &right = scene.spans[s];
        const bool left_on = left.talk == a || left.talk == b, right_on = right.talk == a || right.talk == b;
        if (!left_on || !right_on) continue;
        for (size_t n = left.end > fade ? left.end - fade : 0; n < std::min(length, right.begin + fade); ++n)
            g[n] = 1.0f;
    }
    return g;
}

std::vector<float> pink_noise(size_t length, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    // Paul Kellet's economy filter: -3 dB per octave within 0.5 dB.
    double b0 = 0, b1 = 0, b2 = 0;
    std::vector<float> out(length);
    double sum = 0;
    for (size_t n = 0; n < length; ++n) {
        const double w = white(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        const double v = b0 + b1 + b2 + w * 0.1848;
        out[n] = static_cast<float>(v);
        sum += v * v;
    }
    scale(&out, length ? rms / sqrt(sum / static_cast<double>(length)) : 1.0);
    return out;
}

// The loudspeaker's output for `x` (PCM16 scale).
std::vector<float> clipped(std::vector<float> x, const SceneDevices &devices) {
    if (devices.clip_level <= 0.0) return x;
    const double level = devices.clip_level * kFullScale, drive = pow(10.0, devices.drive_db / 20.0);
    for (float &v : x) v = static_cast<float>(level * tanh(drive * v / level));
    return x;
}

// Four synthetic talkers (voices 2 to 5) at once, each started elsewhere in
// its speech, scaled to `rms` over the whole.
std::vector<float> babble(int rate, size_t length, double rms) {
    std::vector<float> sum(length, 0.0f);
    const double seconds = static_cast<double>(length) / rate;
    for (int talker = 0; talker < 4; ++talker) {
        const size_t skip = static_cast<size_t>((0.7 + 1.3 * talker) * rate);
        const std::vector<float> voice = synthetic_voice(rate, 2 + talker, seconds + 0.7 + 1.3 * talker);
        for (size_t n = 0; n < length && n + skip < voice.size(); ++n) sum[n] += voice[n + skip];
    }
    double energy = 0;
    for (float v : sum) energy += static_cast<double>(v) * v;
    scale(&sum, energy > 0 ? rms / sqrt(energy / static_cast<double>(length)) : 0.0);
    return sum;
}

int16_t to_pcm(double v) { return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, nearbyint(v)))); }

void transform(std::vector<float> *data, int points, int sign) { fft(data->data(), points, sign); }

}  // namespace

// `x` as the microphone's clock samples it when the loudspeaker's runs
// `drift_ppm` faster: speexdsp's resampler at quality 10, its latency skipped,
// the end padded with zeros.
std::vector<float> drifted(const std::vector<float> &x, double drift_ppm) {
    if (drift_ppm == 0.0 || x.empty()) return x;
    constexpr spx_uint32_t kMillion = 1000000;
    const spx_uint32_t in_rate = static_cast<spx_uint32_t>(lround(kMillion + drift_ppm));
    int error = 0;
    SpeexResamplerState *r = speex_resampler_init_frac(1, in_rate, kMillion, in_rate, kMillion, 10, &error);
    if (!r) return x;
    speex_resampler_skip_zeros(r);
    std::vector<float> in(x);
    in.resize(x.size() + static_cast<size_t>(speex_resampler_get_input_latency(r)) + 64, 0.0f);
    std::vector<float> out(x.size(), 0.0f);
    spx_uint32_t in_count = static_cast<spx_uint32_t>(in.size()),
                 out_count = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(r, 0, in.data(), &in_count, out.data(), &out_count);
    speex_resampler_destroy(r);
    return out;
}

std::vector<float> room_response(int rate, const Room &room) {
    const size_t bulk = static_cast<size_t>(room.bulk_delay_seconds * rate + 0.5);
    // Room for the early reflections (up to 20 ms) and for the tail to fall 96 dB.
    const size_t length = bulk + static_cast<size_t>(std::max(0.021, 1.6 * room.rt60_seconds) * rate);
    std::vector<float> h(length, 0.0f);
    std::mt19937 rng(room.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    h[bulk] = 1.0f;
    for (int r = 0; r < 6; ++r) {
        const size_t at = bulk + static_cast<size_t>((0.0015 + 0.0185 * uniform(rng)) * rate);
        const double sign = uniform(rng) < 0.5 ? -1.0 : 1.0;
        h[at] += static_cast<float>(sign * (0.2 + 0.4 * uniform(rng)));
    }
    // Diffuse tail: low-passed noise under a decay of 60 dB per RT60, with
    // half the direct path's energy.
    std::vector<double> tail(length, 0.0);
    const double pole = exp(-2.0 * M_PI * 4000.0 / rate);
    double state = 0, tail_energy = 0;
    for (size_t n = bulk + static_cast<size_t>(0.001 * rate); n < length; ++n) {
        state = pole * state + (1.0 - pole) * normal(rng);
        const double t = static_cast<double>(n - bulk) / rate;
        tail[n] = state * pow(10.0, -3.0 * t / room.rt60_seconds);
        tail_energy += tail[n] * tail[n];
    }
    const double tail_gain = tail_energy > 0 ? sqrt(0.5 / tail_energy) : 0.0;
    double energy = 0;
    for (size_t n = 0; n < length; ++n) {
        h[n] += static_cast<float>(tail_gain * tail[n]);
        energy += static_cast<double>(h[n]) * h[n];
    }
    scale(&h, pow(10.0, room.gain_db / 20.0) / sqrt(energy));
    return h;
}

std::vector<float> synthetic_voice(int rate, int voice, double seconds) {
    SpeechSynth synth(rate, voice, 9000.0);
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * rate));
    synth.render(pcm.data(), static_cast<int>(pcm.size()));
    return std::vector<float>(pcm.begin(), pcm.end());
}

EchoScene make_echo_scene(int rate, const std::vector<float> &far_voice, const std::vector<float> &near_voice,
                          const std::vector<SceneSegment> &layout, const Room &first, const Room &second,
                          int second_room_from, const SceneDevices &devices) {
    EchoScene scene;
    scene.rate = rate;
    size_t length = 0;
    for (size_t s = 0; s < layout.size(); ++s) {
        const size_t begin = length;
        length += static_cast<size_t>(layout[s].seconds * rate + 0.5);
        scene.spans.push_back(EchoScene::Span{layout[s].talk, begin, length});
        if (static_cast<int>(s) == second_room_from) scene.path_change = begin;
    }
    length = std::min(length, std::min(far_voice.size(), near_voice.size()));

    std::vector<float> far(far_voice.begin(), far_voice.begin() + static_cast<long>(length));
    scale(&far, from_dbfs(kVoiceDbfs) / std::max(1e-9, active_rms(far, rate)));
    const std::vector<float> far_gate = gate(scene, length, Talk::kFarEnd, Talk::kDoubleTalk);
    scene.played.resize(length);
    for (size_t n = 0; n < length; ++n) {
        scene.played[n] = to_pcm(far[n] * far_gate[n]);
        far[n] = scene.played[n];
    }

    const std::vector<float> heard = clipped(drifted(far, devices.drift_ppm), devices);
    scene.echo = convolve(heard, room_response(rate, first));
    if (scene.path_change > 0) {
        const std::vector<float> later = convolve(heard, room_response(rate, second));
        std::copy(later.begin() + static_cast<long>(scene.path_change), later.end(),
                  scene.echo.begin() + static_cast<long>(scene.path_change));
    }
    scene.near_end.assign(near_voice.begin(), near_voice.begin() + static_cast<long>(length));
    const double near_scale = from_dbfs(kVoiceDbfs) / std::max(1e-9, active_rms(scene.near_end, rate));
    const std::vector<float> near_gate = gate(scene, length, Talk::kNearEnd, Talk::kDoubleTalk);
    for (size_t n = 0; n < length; ++n)
        scene.near_end[n] = static_cast<float>(scene.near_end[n] * near_scale * near_gate[n]);
    // The echo at the near end's level: both at the voices' active level.
    scale(&scene.echo, from_dbfs(kVoiceDbfs) / std::max(1e-9, active_rms(scene.echo, rate)));
    const double pink_dbfs = devices.pink_below_db > 0 ? kVoiceDbfs - devices.pink_below_db : kNoiseDbfs;
    scene.noise = devices.babble_below_db > 0
                      ? babble(rate, length, from_dbfs(kVoiceDbfs - devices.babble_below_db))
                      : pink_noise(length, from_dbfs(pink_dbfs), 7u);

    scene.captured.resize(length);
    for (size_t n = 0; n < length; ++n)
        scene.captured[n] = to_pcm(static_cast<double>(scene.echo[n]) + scene.near_end[n] + scene.noise[n]);
    return scene;
}

std::vector<ErleWindow> erle_windows(const EchoScene &scene, const std::vector<int16_t> &out, int latency,
                                     double echo_over_noise_db) {
    std::vector<ErleWindow> windows;
    const double least_share = pow(10.0, echo_over_noise_db / 10.0);
    const size_t width = static_cast<size_t>(scene.rate / 10);
    const size_t shift = static_cast<size_t>(std::max(0, latency));
    for (const EchoScene::Span &span : scene.spans) {
        if (span.talk != Talk::kFarEnd) continue;
        for (size_t w = span.begin; w + width <= span.end && w + width + shift <= out.size(); w += width) {
            double echo = 0, noise = 0, in = 0, left = 0;
            for (size_t n = w; n < w + width; ++n) {
                echo += static_cast<double>(scene.echo[n]) * scene.echo[n];
                noise += static_cast<double>(scene.noise[n]) * scene.noise[n];
                in += static_cast<double>(scene.captured[n]) * scene.captured[n];
                left += static_cast<double>(out[n + shift]) * out[n + shift];
            }
            if (echo < least_share * noise) continue;
            // Rounding to PCM16 leaves 1/12 of a step squared per sample.
            const double floor = static_cast<double>(width) / 12.0;
            windows.push_back(
                ErleWindow{static_cast<double>(w) / scene.rate, 10.0 * log10(in / (left + floor))});
        }
    }
    return windows;
}

NearEndQuality near_end_quality(const EchoScene &scene, const std::vector<int16_t> &out, int latency,
                                Talk talk, double skip_seconds) {
    const int points = power_of_two_at_least(static_cast<size_t>(0.064 * scene.rate));
    const size_t n = static_cast<size_t>(points), hop = n / 2, half = n / 2;
    const size_t shift = static_cast<size_t>(std::max(0, latency));
    std::vector<double> window(n), ss(half, 0.0), ee(half, 0.0);
    std::vector<Complex> es(half, 0.0);
    for (size_t i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * cos(2.0 * M_PI * i / n);
    std::vector<float> buffer(2 * n);
    for (const EchoScene::Span &span : scene.spans) {
        if (span.talk != talk) continue;
        for (size_t start = span.begin + static_cast<size_t>(skip_seconds * scene.rate);
             start + n <= span.end && start + n + shift <= out.size(); start += hop) {
            for (size_t i = 0; i < n; ++i) {
                buffer[2 * i] = static_cast<float>(window[i] * scene.near_end[start + i]);
                buffer[2 * i + 1] = static_cast<float>(window[i] * out[start + i + shift]);
            }
            transform(&buffer, points, -1);
            for (size_t k = 1; k < half; ++k) {
                const Complex z(buffer[2 * k], buffer[2 * k + 1]);
                const Complex w = std::conj(Complex(buffer[2 * (n - k)], buffer[2 * (n - k) + 1]));
                const Complex s = 0.5 * (z + w), e = Complex(0.0, -0.5) * (z - w);
                ss[k] += std::norm(s);
                ee[k] += std::norm(e);
                es[k] += e * std::conj(s);
            }
        }
    }
    double near_power = 0, coherent = 0, total = 0;
    for (size_t k = 1; k < half; ++k) {
        near_power += ss[k];
        total += ee[k];
        if (ss[k] > 0) coherent += std::norm(es[k]) / ss[k];
    }
    NearEndQuality q;
    if (near_power <= 0 || coherent <= 0) return q;
    q.loss_db = 10.0 * log10(near_power / coherent);
    q.coherent_snr_db = 10.0 * log10(coherent / std::max(1e-30, total - coherent));
    return q;
}

int output_latency(const EchoScene &scene, const std::vector<int16_t> &out) {
    const size_t max_lag = static_cast<size_t>(0.05 * scene.rate);
    std::vector<double> sum(max_lag + 1, 0.0);
    bool any = false;
    for (const EchoScene::Span &span : scene.spans) {
        if (span.talk != Talk::kNearEnd || span.end + max_lag > out.size()) continue;
        any = true;
        const size_t length = span.end - span.begin;
        const int points = power_of_two_at_least(length + max_lag);
        std::vector<float> z(2 * static_cast<size_t>(points), 0.0f);
        for (size_t i = 0; i < length; ++i) z[2 * i] = scene.near_end[span.begin + i];
        for (size_t i = 0; i < length + max_lag; ++i) z[2 * i + 1] = out[span.begin + i];
        transform(&z, points, -1);
        // out x conj(near), from the packed spectra.
        const size_t p = static_cast<size_t>(points);
        std::vector<float> cross(2 * p);
        for (size_t k = 0; k < p; ++k) {
            const Complex a(z[2 * k], z[2 * k + 1]);
            const Complex b = std::conj(Complex(z[2 * ((p - k) % p)], z[2 * ((p - k) % p) + 1]));
            const Complex s = 0.5 * (a + b), e = Complex(0.0, -0.5) * (a - b);
            const Complex c = e * std::conj(s);
            cross[2 * k] = static_cast<float>(c.real());
            cross[2 * k + 1] = static_cast<float>(c.imag());
        }
        transform(&cross, points, 1);
        for (size_t lag = 0; lag <= max_lag; ++lag) sum[lag] += cross[2 * lag];
    }
    if (!any) return 0;
    return static_cast<int>(std::max_element(sum.begin(), sum.end()) - sum.begin());
}

double residual_noise_dbfs(const EchoScene &scene, const std::vector<int16_t> &out, int latency) {
    const size_t shift = static_cast<size_t>(std::max(0, latency));
    double sum = 0;
    size_t count = 0;
    for (const EchoScene::Span &span : scene.spans) {
        if (span.talk != Talk::kNobody) continue;
        for (size_t n = span.begin + static_cast<size_t>(0.2 * scene.rate);
             n < span.end && n + shift < out.size(); ++n, ++count)
            sum += static_cast<double>(out[n + shift]) * out[n + shift];
    }
    if (count == 0) return -120.0;
    return 10.0 * log10(std::max(1e-12, sum / static_cast<double>(count)) / (kFullScale * kFullScale));
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}
