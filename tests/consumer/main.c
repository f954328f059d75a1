/* A minimal host: mixes two speakers and passes the mix through a FIFO. */
#include <dravikclient.h>
#include <dravikmacaudio.h>
#include <stdio.h>

int main(void) {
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
        return 1;
    }
    puts("consumer ok");
    return 0;
}
