/* A minimal host: mixes two speakers and passes the mix through a FIFO,
 * releases a device record as sound.h says (with the platform's
 * plat_release), and checks the version header against the package's. */
#include <dravik_version.h>
#include <dravikclient.h>
#include <dravikmacaudio.h>
#include <dravikplatform/simulation.h>
#include <dravikplatform/strings.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1 when the mix is right. The speakers are summed sample by sample, 100 + 20000 and 200 +
   20000. Four samples are requested but each speaker queued two, so the last two must be 0. The
   FIFO holds 8 and has to return the four in order. */
static int mix_through_fifo(void) {
    int64_t queue = audioqueue_create(16);
    int64_t a = audioqueue_userAdd(queue, 1);
    int64_t b = audioqueue_userAdd(queue, 2);
    const int16_t one[2] = {100, 200};
    const int16_t two[2] = {20000, 20000};
    audioqueue_enqueue(queue, a, one, 2);
    audioqueue_enqueue(queue, b, two, 2);
    int16_t mix[4];
    audioqueue_dequeue(queue, mix, 4);
    audioqueue_userRemove(queue, a);
    audioqueue_userRemove(queue, b);
    audioqueue_delete(queue);

    SampleQueue *fifo = queue_create(8);
    queue_enqueue(fifo, mix, 4);
    int16_t out[4];
    queue_dequeue(fifo, out, 4);
    queue_delete(fifo);

    if (out[0] != 20100 || out[1] != 20200 || out[2] != 0 || out[3] != 0) {
        fprintf(stderr, "unexpected mix %d %d %d %d\n", out[0], out[1], out[2], out[3]);
        return 0;
    }
    return 1;
}

static int release_device_record(void) {
    if (dravik_sim_add_device("Consumer microphone", "consumer-mic", 7, 1, 0) != 0) return 0;
    DeviceInfo *info = sound_getDeviceInfo(7, 1);
    /* The uid is compared before the record is freed, and uidRef is released before free because
       the reference is read from the record. The simulation is reset whether or not a record was
       found. */
    const int ok = info && strcmp(info->uid, "consumer-mic") == 0;
    if (info) {
        plat_release(info->uidRef);
        free(info);
    }
    dravik_sim_reset();
    if (!ok) fprintf(stderr, "no record for the simulated microphone\n");
    return ok;
}

static int version_matches(void) {
    char assembled[32];
    snprintf(assembled, sizeof assembled, "%d.%d.%d", DRAVIK_VERSION_MAJOR, DRAVIK_VERSION_MINOR,
             DRAVIK_VERSION_PATCH);
    /* Two checks: the three numbers joined with dots must equal the header's string, and that
       string must equal EXPECTED_VERSION. */
    if (strcmp(assembled, DRAVIK_VERSION_STRING) != 0 ||
        strcmp(DRAVIK_VERSION_STRING, EXPECTED_VERSION) != 0) {
        fprintf(stderr, "version header says %s (%s), the package %s\n", DRAVIK_VERSION_STRING, assembled,
                EXPECTED_VERSION);
        return 0;
    }
    return 1;
}

int main(void) {
    /* The helpers return 1 for success, the reverse of the exit status. The first failure skips
       the rest. */
    if (!mix_through_fifo() || !release_device_record() || !version_matches()) return 1;
    puts("consumer ok");
    return 0;
}
