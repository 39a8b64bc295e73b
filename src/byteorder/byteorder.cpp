// Signed values are read as the unsigned pattern and converted; since C++20
// (and with every compiler velk supports before it) that conversion is the
// two's-complement reading. Writers take the pattern of the value the same way.
#include "byteorder/byteorder.h"

namespace {

inline uint16_t le16(const unsigned char *b)
{
    // Both bytes are promoted to int before the shift, so the largest result, 0xFFFF, fits and the
    // cast back loses nothing. Bytes 34 12 (hex) give 0x1234.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint16_t be16(const unsigned char *b)
{
    // The same two bytes 34 12 give 0x3412 here, since the first byte is the high one.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t le32(const unsigned char *b)
{
    // Each byte is widened to uint32_t before its shift. Left as a promoted int, a top byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint32_t be32(const unsigned char *b)
{
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
inline void put_le16(uint8_t *b, uint16_t p)
{
    b[0] = static_cast<uint8_t>(p & 0xFF);
    b[1] = static_cast<uint8_t>((p >> 8) & 0xFF);
}
inline void put_be16(uint8_t *b, uint16_t p)
{
    b[0] = static_cast<uint8_t>((p >> 8) & 0xFF);
    b[1] = static_cast<uint8_t>(p & 0xFF);
}
inline void put_le32(uint8_t *b, uint32_t p)
{
    // Shifts run 0, 8, 16, 24, so the lowest byte lands first whatever the host's order:
    // 0x12345678 is stored as 78 56 34 12.
    for (int k = 0; k < 4; ++k) {
        b[k] = static_cast<uint8_t>((p >> (8 * k)) & 0xFF);
    }
}
inline void put_be32(uint8_t *b, uint32_t p)
{
    for (int k = 0; k < 4; ++k) {
        // Counting the shift down from 24 to 0 puts the highest byte first: 0x12345678 is stored
        // as 12 34 56 78.
        b[k] = static_cast<uint8_t>((p >> (8 * (3 - k))) & 0xFF);
    }
}

}  // namespace

extern "C" {

// A single byte has no order, so the le and be forms of the 8-bit functions do the same thing.
BYTEORDER_EXPORT uint8_t le_u8_to_cpu(const unsigned char *buf) { return buf[0]; }
BYTEORDER_EXPORT uint8_t be_u8_to_cpu(const unsigned char *buf) { return buf[0]; }
// The caller must supply as many readable bytes as the value is wide; neither the pointer nor a
// length is checked.
BYTEORDER_EXPORT uint16_t le_u16_to_cpu(const unsigned char *buf) { return le16(buf); }
BYTEORDER_EXPORT uint16_t be_u16_to_cpu(const unsigned char *buf) { return be16(buf); }
BYTEORDER_EXPORT uint32_t le_u32_to_cpu(const unsigned char *buf) { return le32(buf); }
BYTEORDER_EXPORT uint32_t be_u32_to_cpu(const unsigned char *buf) { return be32(buf); }
BYTEORDER_EXPORT int8_t le_s8_to_cpu(const unsigned char *buf) { return static_cast<int8_t>(buf[0]); }
BYTEORDER_EXPORT int8_t be_s8_to_cpu(const unsigned char *buf) { return static_cast<int8_t>(buf[0]); }
// The cast comes after the bytes are combined, so the sign is taken from the whole value: FE FF
// gives 0xFFFE, which is -2.
BYTEORDER_EXPORT int16_t le_s16_to_cpu(const unsigned char *buf) { return static_cast<int16_t>(le16(buf)); }
BYTEORDER_EXPORT int16_t be_s16_to_cpu(const unsigned char *buf) { return static_cast<int16_t>(be16(buf)); }
BYTEORDER_EXPORT int32_t le_s32_to_cpu(const unsigned char *buf) { return static_cast<int32_t>(le32(buf)); }
BYTEORDER_EXPORT int32_t be_s32_to_cpu(const unsigned char *buf) { return static_cast<int32_t>(be32(buf)); }

BYTEORDER_EXPORT void cpu_to_le_u8(uint8_t *buf, uint8_t val) { buf[0] = val; }
BYTEORDER_EXPORT void cpu_to_be_u8(uint8_t *buf, uint8_t val) { buf[0] = val; }
// Exactly two bytes are written, at any alignment, and the buffer must have room for them.
BYTEORDER_EXPORT void cpu_to_le_u16(uint8_t *buf, uint16_t val) { put_le16(buf, val); }
BYTEORDER_EXPORT void cpu_to_be_u16(uint8_t *buf, uint16_t val) { put_be16(buf, val); }
BYTEORDER_EXPORT void cpu_to_le_u32(uint8_t *buf, uint32_t val) { put_le32(buf, val); }
BYTEORDER_EXPORT void cpu_to_be_u32(uint8_t *buf, uint32_t val) { put_be32(buf, val); }
BYTEORDER_EXPORT void cpu_to_le_s8(uint8_t *buf, int8_t val) { buf[0] = static_cast<uint8_t>(val); }
BYTEORDER_EXPORT void cpu_to_be_s8(uint8_t *buf, int8_t val) { buf[0] = static_cast<uint8_t>(val); }
BYTEORDER_EXPORT void cpu_to_le_s16(uint8_t *buf, int16_t val) { put_le16(buf, static_cast<uint16_t>(val)); }
BYTEORDER_EXPORT void cpu_to_be_s16(uint8_t *buf, int16_t val) { put_be16(buf, static_cast<uint16_t>(val)); }
// Going through uint32_t keeps the shifts in the writer unsigned. For -2 the pattern is
// 0xFFFFFFFE, stored as FE FF FF FF, which le_s32_to_cpu reads back as -2.
BYTEORDER_EXPORT void cpu_to_le_s32(uint8_t *buf, int32_t val) { put_le32(buf, static_cast<uint32_t>(val)); }
BYTEORDER_EXPORT void cpu_to_be_s32(uint8_t *buf, int32_t val) { put_be32(buf, static_cast<uint32_t>(val)); }

}  // extern "C"
