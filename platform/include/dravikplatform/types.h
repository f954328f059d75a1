/* Platform audio services: shared types, status codes and identifiers.
 *
 * The sound library talks to the operating system's audio only through the
 * calls declared under dravikplatform/. Properties and formats are named by
 * 32-bit four-character codes, built big-end first: PLAT_FOURCC('d','e','v','#')
 * is 0x64657623. Status 0 is success; every other status is a failure. */
#ifndef DRAVIKPLATFORM_TYPES_H
#define DRAVIKPLATFORM_TYPES_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define PLAT_EXPORT __attribute__((visibility("default")))
#else
#define PLAT_EXPORT
#endif

#define PLAT_FOURCC(a, b, c, d)                                                                        \
    (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | ((uint32_t)(uint8_t)(c) << 8) | \
     (uint32_t)(uint8_t)(d))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PlatStatus;
typedef uint32_t PlatDeviceId; /* 0 names no device */
typedef uint32_t PlatPropertyId;
typedef uint8_t PlatBool;

/* Status codes returned by the platform layer. */
enum {
    PLAT_OK = 0,
    PLAT_ERR_PARAM = -50, /* bad argument (null, bad scope/element) */
    PLAT_ERR_UNKNOWN_PROPERTY = (int32_t)PLAT_FOURCC('p', 'r', 'p', '?'),
    PLAT_ERR_BAD_SIZE = (int32_t)PLAT_FOURCC('s', 'i', 'z', '?'),   /* data size does not fit the property */
    PLAT_ERR_BAD_DEVICE = (int32_t)PLAT_FOURCC('d', 'e', 'v', '?'), /* no such device or direction */
    PLAT_ERR_BAD_UNIT = (int32_t)PLAT_FOURCC('u', 'n', 't', '?'),   /* not a live audio unit */
    PLAT_ERR_UNINITIALIZED = (int32_t)PLAT_FOURCC('i', 'n', 'i', '?'),
    PLAT_ERR_NO_DEVICE_SET = (int32_t)PLAT_FOURCC('n', 'd', 'e', 'v'),
    PLAT_ERR_NOT_RENDERING = (int32_t)PLAT_FOURCC('c', 't', 'x', '?'), /* render outside a capture period */
    PLAT_ERR_TOO_MANY_FRAMES = (int32_t)PLAT_FOURCC('f', 'r', 'm', '!'),
    PLAT_ERR_FORMAT = (int32_t)PLAT_FOURCC('f', 'm', 't', '?'),
    PLAT_ERR_NOT_SUPPORTED = (int32_t)PLAT_FOURCC('u', 'n', 's', 'p'),
    PLAT_ERR_NO_MEMORY = (int32_t)PLAT_FOURCC('m', 'e', 'm', '!'),
    PLAT_ERR_REGION = (int32_t)PLAT_FOURCC('r', 'g', 'n', '?'), /* region not held by the caller */
    PLAT_ERR_TIMEOUT = (int32_t)PLAT_FOURCC('t', 'i', 'm', 'e'),
    PLAT_ERR_BUSY = (int32_t)PLAT_FOURCC('b', 'u', 's', 'y') /* not allowed while streams run */
};

/* One buffer of audio or of a stream configuration. */
typedef struct PlatBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void *mData;
} PlatBuffer;

/* A list of buffers. The declared room is one buffer; a longer list is
 * allocated as offsetof(PlatBufferList, mBuffers) + n * sizeof(PlatBuffer). */
typedef struct PlatBufferList {
    uint32_t mNumberBuffers;
    PlatBuffer mBuffers[1];
} PlatBufferList;

/* Description of a stream of samples (40 bytes). */
typedef struct PlatStreamFormat {
    double mSampleRate;    /* frames per second */
    uint32_t mFormatID;    /* PLAT_FORMAT_LINEAR_PCM */
    uint32_t mFormatFlags; /* PLAT_FORMAT_FLAG_* */
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
} PlatStreamFormat;

/* Position of a period in its stream. */
typedef struct PlatTimeStamp {
    double mSampleTime; /* frames since the stream started */
    uint64_t mHostTime; /* steady clock, nanoseconds */
    uint32_t mFlags;
    uint32_t mReserved;
} PlatTimeStamp;

#define PLAT_FORMAT_LINEAR_PCM PLAT_FOURCC('l', 'p', 'c', 'm')
#define PLAT_FORMAT_FLAG_SIGNED_INTEGER 4u
#define PLAT_FORMAT_FLAG_PACKED 8u

#ifdef __cplusplus
}
#endif

#endif
