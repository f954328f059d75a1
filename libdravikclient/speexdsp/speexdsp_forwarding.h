// The forwarding entry points of speexdsp's functions (speexdsp.cpp).
#ifndef DRAVIKCLIENT_SPEEXDSP_FORWARDING_H
#define DRAVIKCLIENT_SPEEXDSP_FORWARDING_H

namespace dravik {

// Looks up every forwarded function now, so that no later call (such as the
// first frame of the echo canceller) waits on the dynamic loader.
void speexdsp_resolve_all();

}  // namespace dravik

#endif
