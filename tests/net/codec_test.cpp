// The call's Opus stream at its default settings: every packet within the
// per-stream budget, and neither the band nor the in-band FEC given up for it,
// at the network rates calls use (16 kHz, and 48 kHz where the device runs at it).
#include "net/codec.h"

#include <gtest/gtest.h>
#include <math.h>
#include <opus/opus.h>

#include <vector>

#include "dravikclient/fft.h"
#include "synth/speech.h"

namespace {

constexpr int kSpeechFrames = 500;  // 10 s

// An IPv4 datagram of the call carrying an `n`-byte payload: IPv4 and UDP
// headers, the RTP header, the padded cipher blocks and the tag.
size_t ipv4_datagram_bytes(size_t n) { return 20 + 8 + 12 + 16 * (n / 16 + 1) + 10; }

double rms(const int16_t *x, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sqrt(sum / n);
}

// Energy of `signal` between `low_hz` and `high_hz`, summed over
// 512-point spectra of consecutive blocks.
double band_energy(const std::vector<int16_t> &signal, int rate, double low_hz, double high_hz) {
    const int kPoints = rate >= 32000 ? 2048 : 512;
    std::vector<float> block(2 * kPoints);
    double sum = 0;
    for (size_t at = 0; at + kPoints <= signal.size(); at += kPoints) {
        for (int i = 0; i < kPoints; ++i) {
            block[2 * static_cast<size_t>(i)] = signal[at + static_cast<size_t>(i)];
            block[2 * static_cast<size_t>(i) + 1] = 0.0f;
        }
        fft(block.data(), kPoints, -1);
        for (int k = 1; k < kPoints / 2; ++k) {
            const double hz = static_cast<double>(k) * rate / kPoints;
            if (hz < low_hz || hz >= high_hz) continue;
            const double re = block[2 * static_cast<size_t>(k)], im = block[2 * static_cast<size_t>(k) + 1];
            sum += re * re + im * im;
        }
    }
    return sum;
}

double db(double ratio) { return 10.0 * log10(ratio); }

struct Stream {
    std::vector<int16_t> input, decoded;
    std::vector<std::vector<uint8_t>> payloads;
};

Stream encode_voice(int rate, int voice) {
    const int frame_samples = rate / 50;
    Stream s;
    s.input.resize(static_cast<size_t>(kSpeechFrames * frame_samples));
    SpeechSynth(rate, voice, 9000.0).render(s.input.data(), static_cast<int>(s.input.size()));
    CodecSettings settings;
    settings.rate = rate;
    std::string error;
    const std::unique_ptr<VoiceEncoder> encoder = make_encoder(settings, &error);
    const std::unique_ptr<VoiceDecoder> decoder = make_decoder(payload_type_of(CodecKind::Opus), rate);
    EXPECT_TRUE(encoder && decoder) << error;
    if (!encoder || !decoder) return s;
    std::vector<int16_t> frame(static_cast<size_t>(frame_samples));
    for (int f = 0; f < kSpeechFrames; ++f) {
        std::vector<uint8_t> payload(kMaxPayload);
        payload.resize(encoder->encode(s.input.data() + f * frame_samples, payload.data(), payload.size()));
        EXPECT_FALSE(payload.empty());
        EXPECT_TRUE(decoder->decode(payload.data(), payload.size(), frame.data()));
        s.decoded.insert(s.decoded.end(), frame.begin(), frame.end());
        s.payloads.push_back(std::move(payload));
    }
    return s;
}

TEST(OpusStream, DefaultSettingsKeepEveryPacketWithinTheBudgetWidebandWithFec) {
    for (int rate : {16000, 48000})
        for (int voice : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, voice " + std::to_string(voice));
            const int frame = rate / 50;
            const Stream s = encode_voice(rate, voice);
            ASSERT_EQ(s.payloads.size(), static_cast<size_t>(kSpeechFrames));
            size_t largest = 0;
            int wideband = 0, speech = 0, recoverable = 0;
            const std::unique_ptr<VoiceDecoder> fec = make_decoder(payload_type_of(CodecKind::Opus), rate);
            std::vector<int16_t> rebuilt(static_cast<size_t>(frame));
            for (size_t f = 0; f < s.payloads.size(); ++f) {
                const std::vector<uint8_t> &p = s.payloads[f];
                largest = std::max(largest, p.size());
                wideband += opus_packet_get_bandwidth(p.data()) == OPUS_BANDWIDTH_WIDEBAND;
                // A speech frame (above -50 dBFS) lost: the next packet rebuilds
                // it, unless the encoder left the redundancy out to fit the cap
                // (a few percent of frames).
                if (f + 1 < s.payloads.size() &&
                    rms(s.input.data() + f * static_cast<size_t>(frame), frame) > 100.0) {
                    ++speech;
                    const std::vector<uint8_t> &next = s.payloads[f + 1];
                    recoverable += fec->recover(next.data(), next.size(), rebuilt.data());
                }
            }
            // 50 packets a second of at most 100 bytes: 40 kbit/s.
            EXPECT_LE(ipv4_datagram_bytes(largest), 100u) << "largest payload " << largest << " bytes";
            EXPECT_EQ(wideband, kSpeechFrames);
            ASSERT_GT(speech, kSpeechFrames / 2);
            EXPECT_GE(recoverable, speech * 85 / 100) << recoverable << " of " << speech;
            // Wideband in the decoded audio too: the voice's band from 6.5 to
            // 7.5 kHz keeps its level against the band below 4 kHz (a mediumband
            // stream loses 4 to 6 dB of it here).
            const double input_tilt =
                band_energy(s.input, rate, 6500, 7500) / band_energy(s.input, rate, 200, 4000);
            const double output_tilt =
                band_energy(s.decoded, rate, 6500, 7500) / band_energy(s.decoded, rate, 200, 4000);
            EXPECT_GT(db(output_tilt), db(input_tilt) - 2.0)
                << "input " << db(input_tilt) << " dB, decoded " << db(output_tilt) << " dB";
        }
}

}  // namespace
