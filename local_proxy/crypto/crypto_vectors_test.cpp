// Published test vectors for every primitive and key derivation of the ciphers.
// (Base64's RFC 4648 vectors are in base64_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "crypto/chacha20.h"
#include "crypto_test_util.h"
#include "crypto/key_derivation.h"
#include "crypto/poly1305.h"
#include "crypto/salsa20.h"
#include "crypto/xchacha20poly1305.h"

namespace {

// Tells run() which function to call and how to read the columns of a vector_case; the notes name
// the columns whose meaning differs. A new member needs its own case in run(), otherwise the empty
// text returned at the end is compared with the expected value.
enum class primitive {
    salsa20_stream,      // key stream at byte `position`; input: its length in zero bytes
    salsa20_xor_digest,  // XOR of every 64-byte block of the first `position` stream bytes
    chacha20_block,      // block `position`
    chacha20_xor,        // input XORed from block `position` on
    hchacha20,           // nonce: the 16-byte input
    poly1305,            // key: the one-time key
    chacha20poly1305,    // expect: ciphertext and tag
    xchacha20poly1305,
    hkdf_sha1,           // key: input keying material, nonce: salt, ad: info
    md5_key,             // input: the password; expect: the 32-byte key
};

// One row of the table. The byte columns are hex text, with two exceptions in input: a decimal
// length for salsa20_stream and the plain password for md5_key. A null nonce means that no salt is
// passed to HKDF, and a null input in the AEAD rows selects kLadies. An unused column is an empty
// text or 0. The length of expect also sets how much output is asked for, so it must match what
// the primitive writes.
struct vector_case {
    const char* source;
    primitive kind;
    const char* key;
    const char* nonce;
    uint64_t position;
    const char* ad;
    const char* input;
    const char* expect;
};

// "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for
// the future, sunscreen would be it."
const std::string kLadies =
    "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f66"
    "66657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c64206265"
    "2069742e";

// Some Poly1305 rows sit at the edges of the final reduction by p = 2^130 - 5. In A.3 #5, r is 2
// and the block with its high bit is 2^129 - 1, so h becomes 2^130 - 2 = p + 3 and must reduce to
// 3. In #9 the block is 2^129 - 3, so h is 2^130 - 6 = p - 1, which must stay as it is and gives a
// tag starting with FA. In #6, h is 2^129 + 4 and adding the pad 2^128 - 1 leaves 3 modulo 2^128.
const vector_case kVectors[] = {
    {"eSTREAM Salsa20/20 256-bit set 3 #243, bytes 0..63", primitive::salsa20_stream,
     "F3F4F5F6F7F8F9FAFBFCFDFEFF000102030405060708090A0B0C0D0E0F101112", "0000000000000000", 0, "", "64",
     "B4C0AFA503BE7FC29A62058166D56F8F5D27DC246F75B9AD8760C8C39DFD87492D3B76D5D9637F009EADA14458A52DFB09815337E72672"
     "681DDDC24633750D83"},
    {"eSTREAM Salsa20/20 256-bit set 3 #243, bytes 192..319", primitive::salsa20_stream,
     "F3F4F5F6F7F8F9FAFBFCFDFEFF000102030405060708090A0B0C0D0E0F101112", "0000000000000000", 192, "", "128",
     "DBBA0683DF48C335A9802EEF0252256354C9F763C3FDE19131A6BB7B85040624B1D6CD4BF66D16F7482236C8602A6D58505EEDCCA0B77A"
     "ED574AB583115124B9F0C5F98BAE05E019764EF6B65E0694A904CB9EC9C10C297B1AB1A6052365BB78E55D3C6CB9F06184BA7D425A92E7"
     "E987757FC5D9AFD7082418DD64125CA6F2B6"},
    {"eSTREAM Salsa20/20 256-bit set 3 #243, bytes 448..511", primitive::salsa20_stream,
     "F3F4F5F6F7F8F9FAFBFCFDFEFF000102030405060708090A0B0C0D0E0F101112", "0000000000000000", 448, "", "64",
     "5A5FB5C8F0AFEA471F0318A4A2792F7AA5C67B6D6E0F0DDB79961C34E3A564BA2EECE78D9AFF45E510FEAB1030B102D39DFCECB77F5798"
     "F7D2793C0AB09C7A04"},
    {"eSTREAM Salsa20/20 256-bit set 6 #3, xor-digest of 131072 bytes", primitive::salsa20_xor_digest,
     "0F62B5085BAE0154A7FA4DA0F34699EC3F92E5388BDE3184D72A7DD02376C91C", "288FF65DC42B92F9", 131072, "", "",
     "E00EBCCD70D69152725F9987982178A2E2E139C7BCBE04CA8A0E99E318D9AB76F988C8549F75ADD790BA4F81C176DA653C1A043F11A958"
     "E169B6D2319F4EEC1A"},
    {"RFC 8439 2.3.2 ChaCha20 block", primitive::chacha20_block,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000090000004a00000000", 1, "", "",
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164e"
     "b9cbd083e8a2503c4e"},
    {"RFC 8439 A.2 #3 ChaCha20 from block 42", primitive::chacha20_xor,
     "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000000000000000002", 42, "",
     "2754776173206272696c6c69672c20616e642074686520736c6974687920746f7665730a446964206779726520616e642067696d626c65"
     "20696e2074686520776162653a0a416c6c206d696d737920776572652074686520626f726f676f7665732c0a416e6420746865206d6f6d"
     "65207261746873206f757467726162652e",
     "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b2"
     "83196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da7"
     "31b187b58dfd728afa36757a797ac188d1"},
    {"RFC 8439 2.5.2 Poly1305", primitive::poly1305,
     "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", "", 0, "",
     "43727970746f6772617068696320466f72756d2052657365617263682047726f7570", "a8061dc1305136c6c22b8baf0c0127a9"},
    {"RFC 8439 A.3 #4 Poly1305", primitive::poly1305,
     "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "", 0, "",
     "2754776173206272696c6c69672c20616e642074686520736c6974687920746f7665730a446964206779726520616e642067696d626c65"
     "20696e2074686520776162653a0a416c6c206d696d737920776572652074686520626f726f676f7665732c0a416e6420746865206d6f6d"
     "65207261746873206f757467726162652e",
     "4541669a7eaaee61e708dc7cbcc5eb62"},
    {"RFC 8439 A.3 #5 Poly1305, h reaches p", primitive::poly1305,
     "0200000000000000000000000000000000000000000000000000000000000000", "", 0, "", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "03000000000000000000000000000000"},
    {"RFC 8439 A.3 #6 Poly1305, pad wraps", primitive::poly1305,
     "02000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "", 0, "", "02000000000000000000000000000000",
     "03000000000000000000000000000000"},
    {"RFC 8439 A.3 #7 Poly1305", primitive::poly1305,
     "0100000000000000000000000000000000000000000000000000000000000000", "", 0, "",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11000000000000000000000000000000",
     "05000000000000000000000000000000"},
    {"RFC 8439 A.3 #8 Poly1305", primitive::poly1305,
     "0100000000000000000000000000000000000000000000000000000000000000", "", 0, "",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFBFEFEFEFEFEFEFEFEFEFEFEFEFEFEFE01010101010101010101010101010101",
     "00000000000000000000000000000000"},
    {"RFC 8439 A.3 #9 Poly1305", primitive::poly1305,
     "0200000000000000000000000000000000000000000000000000000000000000", "", 0, "", "FDFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "FAFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    {"RFC 8439 A.3 #10 Poly1305", primitive::poly1305,
     "0100000000000000040000000000000000000000000000000000000000000000", "", 0, "",
     "E33594D7505E43B900000000000000003394D7505E4379CD01000000000000000000000000000000000000000000000001000000000000"
     "000000000000000000",
     "14000000000000005500000000000000"},
    {"RFC 8439 A.3 #11 Poly1305", primitive::poly1305,
     "0100000000000000040000000000000000000000000000000000000000000000", "", 0, "",
     "E33594D7505E43B900000000000000003394D7505E4379CD010000000000000000000000000000000000000000000000",
     "13000000000000000000000000000000"},
    {"RFC 8439 2.8.2 ChaCha20-Poly1305", primitive::chacha20poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647", 0,
     "50515253c0c1c2c3c4c5c6c7", nullptr,
     "D31A8D34648E60DB7B86AFBC53EF7EC2A4ADED51296E08FEA9E2B5A736EE62D63DBEA45E8CA9671282FAFB69DA92728B1A71DE0A9E060B"
     "2905D6A5B67ECD3B3692DDBD7F2D778B8C9803AEE328091B58FAB324E4FAD675945585808B4831D7BC3FF4DEF08E4B7A9DE576D26586CE"
     "C64B6116"
     "1AE10B594F09E26A7E902ECBD0600691"},
    {"XChaCha draft 2.2.1 HChaCha20", primitive::hchacha20,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000090000004a0000000031415927", 0, "", "",
     "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"},
    {"XChaCha draft A.3.1 XChaCha20-Poly1305", primitive::xchacha20poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "404142434445464748494a4b4c4d4e4f5051525354555657", 0, "50515253c0c1c2c3c4c5c6c7", nullptr,
     "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
     "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
     "8b13b52e"
     "c0875924c1c7987947deafd8780acf49"},
    {"RFC 5869 A.4 HKDF-SHA1", primitive::hkdf_sha1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", 0,
     "f0f1f2f3f4f5f6f7f8f9", "",
     "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
    {"RFC 5869 A.5 HKDF-SHA1, long inputs", primitive::hkdf_sha1,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637"
     "38393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f9091929394959697"
     "98999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     0,
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7"
     "e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "",
     "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397ed"
     "034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
    {"RFC 5869 A.6 HKDF-SHA1, empty salt and info", primitive::hkdf_sha1,
     "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", 0, "", "",
     "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
    {"RFC 5869 A.7 HKDF-SHA1, no salt", primitive::hkdf_sha1, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     nullptr, 0, "", "", "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
    {"EVP_BytesToKey(MD5, no salt, 1 round) of \"velbo-password\"", primitive::md5_key, "", "", 0, "",
     "velbo-password", "06DFA3BD78E97F7330D4504979CE1F740C4417B4F6026411784F40F50EA0EE17"},
    {"EVP_BytesToKey(MD5, no salt, 1 round) of the empty text", primitive::md5_key, "", "", 0, "", "",
     "D41D8CD98F00B204E9800998ECF8427E59ADB24EF3CDBE0297F05B395827453F"},
};

// The table mixes upper-case and lower-case hex, so the expected side is brought to lower case
// before comparing. The cast to unsigned char is needed because tolower is undefined for negative
// values other than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The primitive's output for one case, as hex.
std::string run(const vector_case& v) {
    const bytes key = from_hex(v.key);
    // The HKDF row without a salt has a null nonce, which must not be read as text. The flag is
    // looked at again in the HKDF case, since an empty vector no longer tells a missing salt from
    // an empty one.
    const bytes nonce = v.nonce ? from_hex(v.nonce) : bytes{};
    const bytes ad = from_hex(v.ad);
    // For HKDF this is the requested output length: the 84 hex digits of row A.4 ask for 42 bytes,
    // which is two whole SHA-1 blocks and 2 bytes of a third.
    const size_t expect_len = from_hex(v.expect).size();
    bytes out(expect_len);
    switch (v.kind) {
        case primitive::salsa20_stream: {
            // Reach the position through the block counter, then the rest of
            // the block through the stream itself.
            bytes zeros(v.position % 64 + std::stoul(v.input));
            bytes ks(zeros.size());
            // XORing zeros yields the bare key stream. Position 192 gives block 192 / 64 = 3 with
            // nothing to skip, while a position of 70 would start at block 1 and drop its first 6
            // bytes. The buffer is longer than the requested length by just that remainder.
            salsa20_xor_ic(ks.data(), zeros.data(), zeros.size(), nonce.data(), v.position / 64, key.data());
            return to_hex({ks.data() + v.position % 64, ks.size() - v.position % 64});
        }
        case primitive::salsa20_xor_digest: {
            bytes ks(v.position);
            // The buffer starts as zeros and serves as both input and output, so it ends up
            // holding the key stream and the in-place use of the function is covered too.
            salsa20_xor_ic(ks.data(), ks.data(), ks.size(), nonce.data(), 0, key.data());
            // Folds 131072 / 64 = 2048 blocks into one, so an error in a single block changes the
            // digest. This relies on expect being 64 bytes long, since out takes its size from
            // there.
            for (size_t i = 0; i < ks.size(); ++i) out[i % 64] ^= ks[i];
            return to_hex(out);
        }
        case primitive::chacha20_block:
            // The IETF form of ChaCha20 has a 32-bit block counter and a 12-byte nonce, hence the
            // cast; the Salsa20 rows use an 8-byte nonce. A whole 64-byte block is written, so
            // expect must be that long.
            chacha20_block(out.data(), key.data(), static_cast<uint32_t>(v.position), nonce.data());
            return to_hex(out);
        case primitive::chacha20_xor: {
            const bytes in = from_hex(v.input);
            // Writes as many bytes as the input has into a buffer sized by expect, so both columns
            // of such a row must have the same length.
            chacha20_ietf_xor_ic(out.data(), in.data(), in.size(), nonce.data(), static_cast<uint32_t>(v.position),
                                 key.data());
            return to_hex(out);
        }
        case primitive::hchacha20:
            hchacha20(out.data(), key.data(), nonce.data());
            return to_hex(out);
        case primitive::poly1305: {
            const bytes in = from_hex(v.input);
            // The first 16 key bytes become r and the last 16 the pad added at the end. The
            // messages in these rows are shorter than the 256 bytes from which poly1305_update may
            // take four blocks at once, so they go through the single-block code. The 34-byte
            // message of 2.5.2 also leaves 2 bytes for the partial block in poly1305_final.
            poly1305_mac(out.data(), in.data(), in.size(), key.data());
            return to_hex(out);
        }
        case primitive::chacha20poly1305:
        case primitive::xchacha20poly1305: {
            // Only a null input selects kLadies; an empty text would mean an empty message.
            const bytes m = from_hex(v.input ? v.input : kLadies);
            size_t n = 0;
            // Both variants share one signature, and the nonce length is not an argument. The row
            // must therefore carry the length its function reads: 12 bytes for ChaCha20-Poly1305
            // and 24 for XChaCha20-Poly1305.
            const auto seal = v.kind == primitive::chacha20poly1305 ? chacha20poly1305_ietf_encrypt
                                                                    : xchacha20poly1305_ietf_encrypt;
            const auto open = v.kind == primitive::chacha20poly1305 ? chacha20poly1305_ietf_decrypt
                                                                    : xchacha20poly1305_ietf_decrypt;
            // Sized by the message plus the 16-byte tag, not by expect, so an expected value of
            // the wrong length shows up as a mismatch and not as a write past the end. For kLadies
            // that is 114 + 16 = 130 bytes.
            out.resize(m.size() + 16);
            EXPECT_EQ(seal(out.data(), &n, m.data(), m.size(), ad.data(), ad.size(), nonce.data(), key.data()), 0);
            EXPECT_EQ(n, out.size());
            bytes back(m.size());
            // Opening takes ciphertext and tag together and must give the message back. A mistake
            // made alike in both directions would survive this round trip, which is why the sealed
            // bytes are still returned for comparison with the published ones.
            EXPECT_EQ(open(back.data(), &n, out.data(), out.size(), ad.data(), ad.size(), nonce.data(), key.data()), 0);
            EXPECT_EQ(back, m) << v.source;
            return to_hex(out);
        }
        case primitive::hkdf_sha1:
            // The data() of an empty vector may or may not be null, so the missing salt is passed
            // as an explicit nullptr. That keeps rows A.6 (empty salt) and A.7 (no salt) apart.
            EXPECT_EQ(hkdf_sha1(v.nonce ? nonce.data() : nullptr, nonce.size(), key.data(), key.size(), ad.data(),
                                ad.size(), out.data(), out.size()),
                      0);
            return to_hex(out);
        case primitive::md5_key:
            // The password goes in as text, not decoded from hex. 32 bytes take two chained MD5
            // digests; in the row for the empty text the first half is therefore plain MD5 of
            // nothing.
            EXPECT_EQ(derive_key_md5(v.input, out.data(), out.size()), out.size());
            return to_hex(out);
    }
    // Every enumerator returns above, so this is reached only with a value outside the
    // enumeration.
    return {};
}

TEST(CryptoVectors, PublishedVectors) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the source text
    // names the row that failed.
    for (const vector_case& v : kVectors) EXPECT_EQ(run(v), lower(to_hex(from_hex(v.expect)))) << v.source;
}

}  // namespace
