// The remote speakers of a simulated call: synthetic voices, or sound files
// read block by block and looped, at the network rate.
#ifndef DRAVIK_HOST_CALL_REMOTE_SPEAKER_H
#define DRAVIK_HOST_CALL_REMOTE_SPEAKER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "io/sound_file.h"
#include "synth/speech.h"
#include "voice/chain.h"

class RemoteSpeaker {
   public:
    virtual ~RemoteSpeaker() = default;
    // Writes the speaker's next `count` samples.
    virtual void render(int16_t *out, int count) = 0;
};

class SynthSpeaker : public RemoteSpeaker {
   public:
    SynthSpeaker(int rate, int voice) : synth_(rate, voice, 9000.0) {}
    void render(int16_t *out, int count) override { synth_.render(out, count); }

   private:
    SpeechSynth synth_;
};

// Reads the file as it plays, so memory does not depend on its length, and
// starts it again at its end. A file that cannot seek plays once, then silence.
class FileSpeaker : public RemoteSpeaker {
   public:
    bool open(const std::string &path, int rate, const RateSettings &resampler, std::string *error);
    void render(int16_t *out, int count) override;

   private:
    bool refill(int wanted);

    SoundReader reader_;
    RateConverter converter_;
    std::vector<int16_t> block_;
    std::vector<int16_t> pending_;
    size_t next_ = 0;  // first unplayed sample of pending_
    bool ended_ = false;
};

#endif
