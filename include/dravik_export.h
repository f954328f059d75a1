/* Symbol visibility for the dravik libraries. Everything is hidden by default;
 * DRAVIK_EXPORT marks the documented entry points. */
#ifndef DRAVIK_EXPORT_H
#define DRAVIK_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define DRAVIK_EXPORT __attribute__((visibility("default")))
#else
#define DRAVIK_EXPORT
#endif

#endif
