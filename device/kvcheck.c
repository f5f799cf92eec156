/* Start-up checks of an fwpost-signed image; see kvcheck.h. */
#include "kvcheck.h"

/* Any value outside the enum gives "?". */
const char* kv_result_name(kv_result r) {
    switch (r) {
    case KV_OK:
        return "ok";
    case KV_MISMATCH:
        return "MISMATCH";
    case KV_BAD_INPUT:
        return "bad input";
    }
    return "?";
}

/* Stored values are read byte by byte: the core's byte order and alignment never matter. */
static uint32_t load_be32(const uint8_t* p) {
    /* Bytes 12 34 56 78 give 0x12345678 here and 0x78563412 in load_le32 below. */
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static uint32_t load_le32(const uint8_t* p) {
    return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | (uint32_t)p[0];
}

static void store_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Byte loops of our own: a bare-metal toolchain without a C library still builds this. */
static void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
    while (n--)
        *dst++ = *src++;
}

static void set_bytes(uint8_t* dst, uint8_t v, size_t n) {
    while (n--)
        *dst++ = v;
}

/* Every byte is looked at, so the time does not tell where two values differ. */
static int equal_const_time(const uint8_t* a, const uint8_t* b, size_t n) {
    /* Differences are ORed together, so one differing byte anywhere makes `diff` non-zero. */
    uint8_t diff = 0;
    size_t i;
    for (i = 0; i < n; ++i)
        diff |= (uint8_t)(a[i] ^ b[i]);
    return diff == 0;
}

/* Key material must not stay behind on the stack; volatile keeps the stores. */
static void wipe(void* p, size_t n) {
    volatile uint8_t* v = (volatile uint8_t*)p;
    while (n--)
        *v++ = 0;
}

/* --- CRCs ------------------------------------------------------------------- */

/* Nibble table of the reflected CRC-32C polynomial: 64 bytes of flash instead of 1 KiB. */
static const uint32_t crc32c_nibble[16] = {
    0x00000000u, 0x105EC76Fu, 0x20BD8EDEu, 0x30E349B1u, 0x417B1DBCu, 0x5125DAD3u,
    0x61C69362u, 0x7198540Du, 0x82F63B78u, 0x92A8FC17u, 0xA24BB5A6u, 0xB21572C9u,
    0xC38D26C4u, 0xD3D3E1ABu, 0xE330A81Au, 0xF36E6F75u,
};

uint32_t kv_crc32c_update(uint32_t crc, const uint8_t* data, size_t len) {
    size_t i;
    for (i = 0; i < len; ++i) {
        /* The byte goes into the low 8 bits; each of the two steps below consumes the low nibble
           through the table, two nibbles per byte. */
        crc ^= data[i];
        crc = (crc >> 4) ^ crc32c_nibble[crc & 0x0Fu];
        crc = (crc >> 4) ^ crc32c_nibble[crc & 0x0Fu];
    }
    return crc;
}

uint32_t kv_crc32c(const uint8_t* data, size_t len) {
    /* Starts from KV_CRC32C_INIT and inverts the result; callers that chain kv_crc32c_update must
       invert at the end themselves. */
    return ~kv_crc32c_update(KV_CRC32C_INIT, data, len);
}

uint16_t kv_crc16_ccitt(const uint8_t* data, size_t len) {
    /* Starts from 0xFFFF, takes each byte most significant bit first, and applies no final
       inversion. */
    uint16_t crc = 0xFFFFu;
    size_t i;
    int bit;
    for (i = 0; i < len; ++i) {
        crc = (uint16_t)(crc ^ ((uint16_t)data[i] << 8));
        for (bit = 0; bit < 8; ++bit)
            crc = (uint16_t)((crc & 0x8000u) ? ((unsigned)crc << 1) ^ 0x1021u : (unsigned)crc << 1);
    }
    return crc;
}

/* --- Image checksum ------------------------------------------------------------ */

uint32_t kv_image_checksum(const uint8_t* mem, uint32_t mem_len, uint32_t window_len,
                           uint8_t fill) {
    uint32_t sum = 0;
    uint32_t i;
    if (mem_len > window_len)
        mem_len = window_len;
    if (mem == NULL)
        mem_len = 0;
    for (i = 0; i < mem_len; ++i)
        sum += mem[i];
    /* Example: mem {1, 2, 3}, window 5, fill 0xFF gives 6 + 2 * 255 = 516. The window is counted
       as if its tail beyond `mem_len` held `fill`; the sum wraps modulo 2^32. */
    return sum + (window_len - mem_len) * (uint32_t)fill;
}

kv_result kv_check_image_checksum(uint32_t checksum, const uint8_t* checksum_sec,
                                  size_t checksum_len, const uint8_t* meta_sec, size_t meta_len) {
    kv_result r = KV_OK;
    /* Either section may be absent but not both; each present one must be long enough for the
       fields read below. */
    if (checksum_sec == NULL && meta_sec == NULL)
        return KV_BAD_INPUT;
    if ((checksum_sec != NULL && checksum_len < 2) || (meta_sec != NULL && meta_len < 12))
        return KV_BAD_INPUT;
    if (checksum_sec != NULL) {
        /* Big-endian 16-bit value, compared with the low 16 bits of `checksum`. */
        uint16_t stored = (uint16_t)(((uint16_t)checksum_sec[0] << 8) | checksum_sec[1]);
        if (stored != (uint16_t)checksum)
            r = KV_MISMATCH;
    }
    if (meta_sec != NULL) {
        uint8_t expected[4];
        /* Example: checksum 0x100 and 0x00000010 at bytes 2..5 expect 00 00 01 10 at bytes 8..11.
           Both checks run, and either mismatch gives KV_MISMATCH. */
        store_be32(expected, checksum + load_be32(meta_sec + 2));
        if (!equal_const_time(expected, meta_sec + 8, 4))
            r = KV_MISMATCH;
    }
    return r;
}

/* --- Bootloader metadata and table of contents ----------------------------------- */

kv_result kv_check_boot_metadata(const uint8_t* block, uint32_t length) {
    if (block == NULL || length < 4)
        return KV_BAD_INPUT;
    /* The CRC covers all but the last 4 bytes, which hold it little-endian; a 4-byte block is
       checked against the CRC of nothing. */
    return kv_crc32c(block, length - 4u) == load_le32(block + length - 4u) ? KV_OK : KV_MISMATCH;
}

kv_result kv_check_toc(const uint8_t* section, size_t size) {
    uint16_t crc;
    if (section == NULL || size < 5)
        return KV_BAD_INPUT;
    /* The CRC covers all but the last 4 bytes; the stored value is read from the last 2, low byte
       first. */
    crc = kv_crc16_ccitt(section, size - 4u);
    return (section[size - 2u] == (uint8_t)crc && section[size - 1u] == (uint8_t)(crc >> 8))
               ? KV_OK
               : KV_MISMATCH;
}

/* --- SHA-256 -------------------------------------------------------------------- */

static const uint32_t sha256_k[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

static uint32_t rotr(uint32_t x, unsigned n) {
    /* `n` must be 1..31 so neither shift reaches 32; every call here passes a constant in that
       range. */
    return (x >> n) | (x << (32u - n));
}

static void sha256_block(uint32_t state[8], const uint8_t block[KV_SHA256_BLOCK]) {
    uint32_t w[64];
    uint32_t a, b, c, d, e, f, g, h;
    unsigned i;
    for (i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4u * i);
    /* Expands the 16 words of the block to the 64-word message schedule. */
    for (i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    a = state[0];
    b = state[1];
    c = state[2];
    d = state[3];
    e = state[4];
    f = state[5];
    g = state[6];
    h = state[7];
    for (i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      sha256_k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    /* The schedule is derived from the data, so it is cleared before the stack frame is left. */
    wipe(w, sizeof w);
}

void kv_sha256_init(kv_sha256_ctx* ctx) {
    static const uint32_t iv[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    unsigned i;
    for (i = 0; i < 8; ++i)
        ctx->state[i] = iv[i];
    ctx->length = 0;
    ctx->used = 0;
}

void kv_sha256_update(kv_sha256_ctx* ctx, const uint8_t* data, size_t len) {
    ctx->length += len;
    /* Fills a partly used block first; if the data runs out before it is full, nothing is hashed
       yet. */
    if (ctx->used > 0) {
        size_t take = KV_SHA256_BLOCK - ctx->used;
        if (take > len)
            take = len;
        copy_bytes(ctx->block + ctx->used, data, take);
        ctx->used += take;
        data += take;
        len -= take;
        if (ctx->used < KV_SHA256_BLOCK)
            return;
        sha256_block(ctx->state, ctx->block);
        ctx->used = 0;
    }
    /* Whole blocks are hashed straight from the caller's data without copying; the tail is kept
       for the next call. */
    for (; len >= KV_SHA256_BLOCK; data += KV_SHA256_BLOCK, len -= KV_SHA256_BLOCK)
        sha256_block(ctx->state, data);
    if (len > 0) {
        copy_bytes(ctx->block, data, len);
        ctx->used = len;
    }
}

void kv_sha256_final(kv_sha256_ctx* ctx, uint8_t digest[KV_SHA256_SIZE]) {
    uint64_t bits = ctx->length * 8u;
    unsigned i;
    /* Example: after 55 bytes the 0x80 brings `used` to 56 and the length fits the same block;
       after 56 bytes `used` becomes 57 and an extra zero-filled block is hashed first. */
    ctx->block[ctx->used++] = 0x80u;
    if (ctx->used > KV_SHA256_BLOCK - 8u) {
        set_bytes(ctx->block + ctx->used, 0, KV_SHA256_BLOCK - ctx->used);
        sha256_block(ctx->state, ctx->block);
        ctx->used = 0;
    }
    set_bytes(ctx->block + ctx->used, 0, KV_SHA256_BLOCK - 8u - ctx->used);
    /* The message length in bits, big-endian, fills the last 8 bytes of the final block. */
    store_be32(ctx->block + 56, (uint32_t)(bits >> 32));
    store_be32(ctx->block + 60, (uint32_t)bits);
    sha256_block(ctx->state, ctx->block);
    for (i = 0; i < 8; ++i)
        store_be32(digest + 4u * i, ctx->state[i]);
    /* The context is cleared, so it must be initialised again before further use. */
    wipe(ctx, sizeof *ctx);
}

void kv_sha256(const uint8_t* data, size_t len, uint8_t digest[KV_SHA256_SIZE]) {
    kv_sha256_ctx ctx;
    kv_sha256_init(&ctx);
    kv_sha256_update(&ctx, data, len);
    kv_sha256_final(&ctx, digest);
}

/* --- HMAC-SHA-256 ----------------------------------------------------------------- */

void kv_hmac_sha256_init(kv_hmac_sha256_ctx* ctx, const uint8_t* key, size_t key_len) {
    uint8_t k[KV_SHA256_BLOCK];
    uint8_t inner_key[KV_SHA256_BLOCK];
    unsigned i;
    set_bytes(k, 0, sizeof k);
    /* Keys longer than a block are first hashed to 32 bytes; shorter keys are zero-padded to a
       block. */
    if (key_len > KV_SHA256_BLOCK)
        kv_sha256(key, key_len, k);
    else if (key_len > 0)
        copy_bytes(k, key, key_len);
    for (i = 0; i < KV_SHA256_BLOCK; ++i) {
        inner_key[i] = (uint8_t)(k[i] ^ 0x36u);
        ctx->outer_key[i] = (uint8_t)(k[i] ^ 0x5cu);
    }
    kv_sha256_init(&ctx->inner);
    /* The inner hash starts with the padded key XOR 0x36; the outer key is kept for final. */
    kv_sha256_update(&ctx->inner, inner_key, sizeof inner_key);
    wipe(k, sizeof k);
    wipe(inner_key, sizeof inner_key);
}

void kv_hmac_sha256_update(kv_hmac_sha256_ctx* ctx, const uint8_t* data, size_t len) {
    kv_sha256_update(&ctx->inner, data, len);
}

void kv_hmac_sha256_final(kv_hmac_sha256_ctx* ctx, uint8_t mac[KV_SHA256_SIZE]) {
    uint8_t inner_digest[KV_SHA256_SIZE];
    kv_sha256_ctx outer;
    /* The outer hash runs over the key XOR 0x5c followed by the inner digest. */
    kv_sha256_final(&ctx->inner, inner_digest);
    kv_sha256_init(&outer);
    kv_sha256_update(&outer, ctx->outer_key, sizeof ctx->outer_key);
    kv_sha256_update(&outer, inner_digest, sizeof inner_digest);
    kv_sha256_final(&outer, mac);
    wipe(inner_digest, sizeof inner_digest);
    /* Clears the outer key as well, so the context needs kv_hmac_sha256_init before reuse. */
    wipe(ctx, sizeof *ctx);
}

void kv_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len,
                    uint8_t mac[KV_SHA256_SIZE]) {
    kv_hmac_sha256_ctx ctx;
    kv_hmac_sha256_init(&ctx, key, key_len);
    kv_hmac_sha256_update(&ctx, data, len);
    kv_hmac_sha256_final(&ctx, mac);
}

/* --- Application signature ------------------------------------------------------- */

kv_result kv_check_signature_crc(const uint8_t* range, uint32_t range_len, const uint8_t* sig,
                                 size_t sig_len) {
    if (range == NULL || sig == NULL || sig_len < 4)
        return KV_BAD_INPUT;
    /* The signature's first 4 bytes hold the CRC-32C little-endian; any bytes after them are
       ignored. */
    return kv_crc32c(range, range_len) == load_le32(sig) ? KV_OK : KV_MISMATCH;
}

kv_result kv_check_signature_sha256(const uint8_t* range, uint32_t range_len, const uint8_t* sig,
                                    size_t sig_len) {
    uint8_t digest[KV_SHA256_SIZE];
    if (range == NULL || sig == NULL || sig_len < KV_SHA256_SIZE)
        return KV_BAD_INPUT;
    kv_sha256(range, range_len, digest);
    /* Only the first 32 bytes of `sig` are compared. */
    return equal_const_time(digest, sig, sizeof digest) ? KV_OK : KV_MISMATCH;
}

kv_result kv_check_signature_hmac_sha256(const uint8_t* range, uint32_t range_len,
                                         const uint8_t* key, size_t key_len, const uint8_t* sig,
                                         size_t sig_len) {
    uint8_t mac[KV_SHA256_SIZE];
    kv_result r;
    /* A null key is accepted only together with a zero length. */
    if (range == NULL || sig == NULL || (key == NULL && key_len > 0) || sig_len < KV_SHA256_SIZE)
        return KV_BAD_INPUT;
    kv_hmac_sha256(key, key_len, range, range_len, mac);
    r = equal_const_time(mac, sig, sizeof mac) ? KV_OK : KV_MISMATCH;
    wipe(mac, sizeof mac);
    return r;
}
