/* A host that defines its own `fft` and `mix`, generic names that
 * libdravikclient exports too. The host's calls reach its own definitions;
 * the library's calls inside itself (the transforms of `subtract`, the sums
 * of the mixing queue) must keep reaching the library's. */
#include <dravikclient.h>
#include <stdio.h>
#include <stdlib.h>

static int host_fft_calls = 0;
static int host_mix_calls = 0;

void fft(float *data, int32_t points, int32_t sign) {
    (void)sign;
    ++host_fft_calls;
    for (int32_t i = 0; i < 2 * points; ++i) data[i] = 0.0f;
}

void mix(int16_t *dest, const int16_t *src, int count) {
    (void)dest;
    (void)src;
    (void)count;
    ++host_mix_calls;
}

static int failures = 0;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* A frame minus silence is the frame to within one step. */
static void subtract_uses_the_library_transform(void) {
    enum { kCount = 256 };
    int16_t frame[kCount], original[kCount], silence[kCount] = {0};
    for (int i = 0; i < kCount; ++i)
        original[i] = frame[i] = (int16_t)((i * 2654435761u >> 20) % 20001 - 10000);
    subtract(frame, silence, kCount);
    for (int i = 0; i < kCount; ++i) CHECK(abs(frame[i] - original[i]) <= 1);
}

static void mixing_queue_uses_the_library_sum(void) {
    int64_t queue = audioqueue_create(16);
    int64_t a = audioqueue_userAdd(queue, 1), b = audioqueue_userAdd(queue, 2);
    const int16_t one[2] = {100, 200}, two[2] = {20000, 20000};
    audioqueue_enqueue(queue, a, one, 2);
    audioqueue_enqueue(queue, b, two, 2);
    int16_t out[2];
    audioqueue_dequeue(queue, out, 2);
    CHECK(out[0] == 20100 && out[1] == 20200);
    audioqueue_userRemove(queue, a);
    audioqueue_userRemove(queue, b);
    audioqueue_delete(queue);
}

int main(void) {
    subtract_uses_the_library_transform();
    mixing_queue_uses_the_library_sum();
    CHECK(host_fft_calls == 0);
    CHECK(host_mix_calls == 0);

    /* The host's own calls reach its own definitions. */
    int16_t dest[1] = {1};
    const int16_t src[1] = {2};
    mix(dest, src, 1);
    CHECK(host_mix_calls == 1 && dest[0] == 1);
    if (failures) return 1;
    puts("interposing host ok");
    return 0;
}
