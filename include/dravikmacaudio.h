/* libdravikmacaudio: everything a host needs from the sound library. */
#ifndef DRAVIKMACAUDIO_H
#define DRAVIKMACAUDIO_H

#include "dravikmacaudio/sample_queue.h"
#include "dravikmacaudio/sound.h"

#endif
