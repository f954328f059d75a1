// Voice packets of the call command: a small header and PCM16 samples,
// encrypted with the packet cipher. Layout before encryption, little-endian:
// speaker (2 bytes), sequence number (4 bytes), samples (2 bytes each).
#ifndef DRAVIK_HOST_PACKET_H
#define DRAVIK_HOST_PACKET_H

#include <stdint.h>

#include <string>
#include <vector>

constexpr uint16_t kLocalSpeaker = 0;

struct Frame {
    uint16_t speaker = 0;
    uint32_t seq = 0;
    std::vector<int16_t> samples;
};

// Both ends of the call share one key; each direction of each end has its own
// cipher handle, since a handle holds either an encryption or a decryption key.
class PacketCipher {
   public:
    PacketCipher() = default;
    PacketCipher(const PacketCipher &) = delete;
    PacketCipher &operator=(const PacketCipher &) = delete;
    ~PacketCipher();

    // Reads the key from `key_file` (hex digits), or makes a random 128-bit
    // key when the name is empty. The key is never printed.
    bool start(const std::string &key_file, std::string *error);

    bool seal(uint16_t speaker, uint32_t seq, const int16_t *samples, int count,
              std::vector<uint8_t> *packet) {
        return seal_with(send_, speaker, seq, samples, count, packet);
    }
    bool unseal(const std::vector<uint8_t> &packet, Frame *frame) {
        return unseal_with(receive_, packet, frame);
    }
    bool far_end_seal(uint16_t speaker, uint32_t seq, const int16_t *samples, int count,
                      std::vector<uint8_t> *packet) {
        return seal_with(far_send_, speaker, seq, samples, count, packet);
    }
    bool far_end_unseal(const std::vector<uint8_t> &packet, Frame *frame) {
        return unseal_with(far_receive_, packet, frame);
    }

   private:
    static bool seal_with(int64_t cipher, uint16_t speaker, uint32_t seq, const int16_t *samples, int count,
                          std::vector<uint8_t> *packet);
    static bool unseal_with(int64_t cipher, const std::vector<uint8_t> &packet, Frame *frame);

    int64_t send_ = 0, receive_ = 0, far_send_ = 0, far_receive_ = 0;
};

#endif
