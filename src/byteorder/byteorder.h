/* Reading and writing 8-, 16- and 32-bit integers in little- or big-endian
 * byte order, independent of the host's own order and of alignment: readers
 * combine single bytes, writers store single bytes. Nothing in velk calls
 * them; they are exported for other native code. */
#ifndef VELK_BYTEORDER_H
#define VELK_BYTEORDER_H

#include <stdint.h>

#if defined(_WIN32)
#define BYTEORDER_EXPORT __declspec(dllexport)
#else
#define BYTEORDER_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

BYTEORDER_EXPORT uint8_t le_u8_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT uint8_t be_u8_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT uint16_t le_u16_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT uint16_t be_u16_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT uint32_t le_u32_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT uint32_t be_u32_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT int8_t le_s8_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT int8_t be_s8_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT int16_t le_s16_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT int16_t be_s16_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT int32_t le_s32_to_cpu(const unsigned char *buf);
BYTEORDER_EXPORT int32_t be_s32_to_cpu(const unsigned char *buf);

BYTEORDER_EXPORT void cpu_to_le_u8(uint8_t *buf, uint8_t val);
BYTEORDER_EXPORT void cpu_to_be_u8(uint8_t *buf, uint8_t val);
BYTEORDER_EXPORT void cpu_to_le_u16(uint8_t *buf, uint16_t val);
BYTEORDER_EXPORT void cpu_to_be_u16(uint8_t *buf, uint16_t val);
BYTEORDER_EXPORT void cpu_to_le_u32(uint8_t *buf, uint32_t val);
BYTEORDER_EXPORT void cpu_to_be_u32(uint8_t *buf, uint32_t val);
BYTEORDER_EXPORT void cpu_to_le_s8(uint8_t *buf, int8_t val);
BYTEORDER_EXPORT void cpu_to_be_s8(uint8_t *buf, int8_t val);
BYTEORDER_EXPORT void cpu_to_le_s16(uint8_t *buf, int16_t val);
BYTEORDER_EXPORT void cpu_to_be_s16(uint8_t *buf, int16_t val);
BYTEORDER_EXPORT void cpu_to_le_s32(uint8_t *buf, int32_t val);
BYTEORDER_EXPORT void cpu_to_be_s32(uint8_t *buf, int32_t val);

#ifdef __cplusplus
}
#endif

#endif /* VELK_BYTEORDER_H */
