// Internal to the filter: the record behind a filter handle. Nothing here is
// exported; tests and fuzzers include it to read a record's fields.
#ifndef DRAVIKCLIENT_FILTER_INTERNAL_H
#define DRAVIKCLIENT_FILTER_INTERNAL_H

namespace dravik {

struct FilterRecord {
    float frequency;  // as last given to filter_update
    float bandwidth;  // octaves: 1 - resonance
    float a0;         // 1 + alpha, not normalised
    float a1;
    float a2;
    float b0;
    float b1;
    float b2;
    float x1;  // last input
    float x2;
    float y1;  // last filter output, before it is added into the output buffer
    float y2;
};

}  // namespace dravik

#endif
