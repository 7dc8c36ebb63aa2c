/* Report descriptors of the simulated devices. */
#ifndef ZOVSIM_REPORT_DESCRIPTORS_H
#define ZOVSIM_REPORT_DESCRIPTORS_H

#include "../common/zovsim_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZS_MAX_DESCRIPTOR 256

/* The dongle's descriptor for a layout (feature ranges in order, then the event report); returns its
 * length, 0 when the layout does not fit. */
unsigned ZsBuildDongleDescriptor(const ZOVSIM_PLUG* layout, uint8_t* out, unsigned room);

/* Fixed descriptors of the other children. */
extern const uint8_t ZsKeyboardDescriptor[];
extern const unsigned ZsKeyboardDescriptorSize;
extern const uint8_t ZsMouseDescriptor[];
extern const unsigned ZsMouseDescriptorSize;
extern const uint8_t ZsPlainDescriptor[];
extern const unsigned ZsPlainDescriptorSize;

#ifdef __cplusplus
}
#endif
#endif
