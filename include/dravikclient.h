/* libdravikclient: everything a host needs from the client library. */
#ifndef DRAVIKCLIENT_H
#define DRAVIKCLIENT_H

#include "dravikclient/AES.h"
#include "dravikclient/audioqueue.h"
#include "dravikclient/crypt.h"
#include "dravikclient/dsp.h"
#include "dravikclient/fft.h"
#include "dravikclient/filter.h"
#include "dravikclient/resampler.h"

#endif
