// RSA key pairs and the self-signed certificate of the kpps listener, and the
// PEM/DER forms of keys.
//
// Results: 0 (or a length where said) on success; negative on failure, with
// the library's reason logged. Every call has its own generator and buffers, so calls
// may run on several threads at once.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct evp_pkey_st EVP_PKEY;

// Key type codes of the export functions: all of these bits set names a key
// pair (private key written); any other code a public key only.
#define KP_KEY_TYPE_PAIR_MASK 0x7000u
#define KP_KEY_TYPE_RSA_PAIR  0x7001u

// Makes a 2048-bit RSA key pair and its self-signed certificate in memory,
// then writes the key (DER PKCS#1, mode 0600) and the certificate (PEM), each
// through a temporary file and a rename. Nothing is written unless both were
// made: a failure leaves an existing pair as it was. -1 when a file cannot be
// written.
int ssl_create_key_x509_file(const char *key_path, const char *crt_path);

// A new RSA key pair as NUL-terminated PEM text in pem[pem_size] and as DER
// in der; *der_len is its capacity in, the DER length out.
int ssl_create_pem_der(char *pem, u32 pem_size, u8 *der, u32 *der_len);

// The self-signed certificate for the PEM key key_pem, as NUL-terminated PEM
// text in out[out_size]: a random serial, this machine's host name as common
// name; localhost, 127.0.0.1, ::1, the host name and the machine's own
// addresses (its interfaces' off loopback, IPv6 link-local ones aside) in
// subjectAltName; valid from 1 January of the local year to the end of the
// tenth year after it.
// Refused (negative) when the local year is below 2024.
int ssl_create_x509(const char *key_pem, char *out, u32 out_size);

// The key as PEM text (private for a key-pair code, else public).
int kp_rsa_export_key_pem(u32 type, EVP_PKEY *rsa, char *buf, u32 size);
// The same as DER (PKCS#1 for a pair, SubjectPublicKeyInfo else): its
// length, or -1 when it does not fit.
int kp_rsa_export_key_der(u32 type, EVP_PKEY *rsa, u8 *buf, u32 size);

// The body of the first PEM block of text[len] decoded into der; *der_len is
// the capacity in, the length out. -1 for a missing marker, an empty body or
// a body larger than the capacity; -44 for a character that is not Base64.
int pem_to_der(const char *text, u32 len, u8 *der, u32 *der_len);

// Raw PKCS#1 v1.5 block operations on an RSA key of k bytes of modulus;
// *out_len is the capacity in (at least k), the length out.
//   pub_encrypt:  block 00 02, non-zero random padding, 00, in; public key.
//   priv_encrypt: block 00 01, FF padding, 00, in; private key.
//   pub_decrypt / priv_decrypt: the reverse, checking that block form.
// The encrypting forms take at most k - 11 bytes (245 for 2048 bits). 0, or
// -1 for a bad size, a key without the needed half, a block of the wrong
// form or a failed operation (logged).
int rsa_pkcs1_pub_encrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len);
int rsa_pkcs1_priv_encrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len);
int rsa_pkcs1_pub_decrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len);
int rsa_pkcs1_priv_decrypt(EVP_PKEY *rsa, u8 *out, u32 *out_len, const u8 *in, u32 in_len);

// Test seam: the local year that certificate creation sees (NULL: the clock).
typedef int (*ssl_key_year_fn)(void);
void ssl_key_set_year_fn(ssl_key_year_fn fn);
