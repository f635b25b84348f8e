// The calls of the main program into OpenSSL, SQLite, libvterm and utf8proc,
// each opening the installed library at its first use instead of when the
// program starts. Loading and binding these libraries is most of the start
// of a short run: the fenced child of every safe script is this program, and
// it needs none of them. The host opens them as soon as it touches them, so
// a missing library still stops the program, with its name, on first use.
//
// Linked into the main program only, ahead of the libraries, which the
// linker then leaves out of its list of needed ones; tests and the other
// programs link the libraries as usual.
#include <dlfcn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sqlite3.h>
#include <utf8proc.h>
#include <vterm.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <tuple>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library names below are OpenSSL 3's");

// SHA1, SHA256 and HMAC are deprecated in OpenSSL 3 but still called.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

template <class T>
struct Kieu;
template <class R, class... P>
struct Kieu<R (*)(P...)> {
  using Tra = R;
  using Doi = std::tuple<P...>;
};
// The return and parameter types of a declared function, so each forwarder
// below has exactly the signature its header declares.
template <auto F>
using Tra = typename Kieu<decltype(F)>::Tra;
template <auto F, std::size_t I>
using Doi = std::tuple_element_t<I, typename Kieu<decltype(F)>::Doi>;

[[noreturn]] void thieu(const char* what, const char* name) {
  std::fprintf(stderr, "juv: không mở được %s (%s): %s\n", what, name, dlerror());
  std::abort();
}

void* mo(const char* soname) {
  void* so = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr) thieu("thư viện", soname);
  return so;
}

void* ssl() {
  static void* so = mo("libssl.so.3");
  return so;
}
void* crypto() {
  static void* so = mo("libcrypto.so.3");
  return so;
}
void* sqlite() {
  static void* so = mo("libsqlite3.so.0");
  return so;
}
void* vterm() {
  static void* so = mo("libvterm.so.0");
  return so;
}
void* utf8proc() {
  static void* so = mo("libutf8proc.so.2");
  return so;
}

template <auto F>
decltype(F) tim(void* so, const char* name) {
  void* p = dlsym(so, name);
  if (p == nullptr) thieu("hàm", name);
  return reinterpret_cast<decltype(F)>(p);
}

}  // namespace

// Each entry is looked up once, at its first call.
#define JUV_LAZY_F(lib, name) static const auto f = tim<&::name>(lib(), #name)
#define JUV_A(name, i) Doi<&::name, i> a##i
#define JUV_LAZY0(lib, name) \
  Tra<&::name> name() {      \
    JUV_LAZY_F(lib, name);   \
    return f();              \
  }
#define JUV_LAZY1(lib, name)          \
  Tra<&::name> name(JUV_A(name, 0)) { \
    JUV_LAZY_F(lib, name);            \
    return f(a0);                     \
  }
#define JUV_LAZY2(lib, name)                          \
  Tra<&::name> name(JUV_A(name, 0), JUV_A(name, 1)) { \
    JUV_LAZY_F(lib, name);                            \
    return f(a0, a1);                                 \
  }
#define JUV_LAZY3(lib, name)                                          \
  Tra<&::name> name(JUV_A(name, 0), JUV_A(name, 1), JUV_A(name, 2)) { \
    JUV_LAZY_F(lib, name);                                            \
    return f(a0, a1, a2);                                             \
  }
#define JUV_LAZY4(lib, name)                                                          \
  Tra<&::name> name(JUV_A(name, 0), JUV_A(name, 1), JUV_A(name, 2), JUV_A(name, 3)) { \
    JUV_LAZY_F(lib, name);                                                            \
    return f(a0, a1, a2, a3);                                                         \
  }
#define JUV_LAZY5(lib, name)                                                                          \
  Tra<&::name> name(JUV_A(name, 0), JUV_A(name, 1), JUV_A(name, 2), JUV_A(name, 3), JUV_A(name, 4)) { \
    JUV_LAZY_F(lib, name);                                                                            \
    return f(a0, a1, a2, a3, a4);                                                                     \
  }
#define JUV_LAZY6(lib, name)                                                                                          \
  Tra<&::name> name(JUV_A(name, 0), JUV_A(name, 1), JUV_A(name, 2), JUV_A(name, 3), JUV_A(name, 4), JUV_A(name, 5)) { \
    JUV_LAZY_F(lib, name);                                                                                            \
    return f(a0, a1, a2, a3, a4, a5);                                                                                 \
  }
#define JUV_LAZY7(lib, name)                                                                                        \
  Tra<&::name> name(JUV_A(name, 0), JUV_A(name, 1), JUV_A(name, 2), JUV_A(name, 3), JUV_A(name, 4), JUV_A(name, 5), \
                    JUV_A(name, 6)) {                                                                               \
    JUV_LAZY_F(lib, name);                                                                                          \
    return f(a0, a1, a2, a3, a4, a5, a6);                                                                           \
  }

// Every function the program calls, and those the TLS code of Asio may call
// in any build of it. A call the program starts making needs its line here,
// or the linker keeps the library in the start-up list (the start-up check
// of the program's libraries fails on that).
extern "C" {

JUV_LAZY2(ssl, SSL_CTX_clear_options)
JUV_LAZY4(ssl, SSL_CTX_ctrl)
JUV_LAZY1(ssl, SSL_CTX_free)
JUV_LAZY1(ssl, SSL_CTX_get_cert_store)
JUV_LAZY1(ssl, SSL_CTX_get_default_passwd_cb)
JUV_LAZY1(ssl, SSL_CTX_get_default_passwd_cb_userdata)
JUV_LAZY2(ssl, SSL_CTX_get_ex_data)
JUV_LAZY1(ssl, SSL_CTX_get_verify_callback)
JUV_LAZY1(ssl, SSL_CTX_get_verify_mode)
JUV_LAZY3(ssl, SSL_CTX_load_verify_locations)
JUV_LAZY1(ssl, SSL_CTX_new)
JUV_LAZY2(ssl, SSL_CTX_set0_tmp_dh_pkey)
JUV_LAZY2(ssl, SSL_CTX_set_default_passwd_cb_userdata)
JUV_LAZY1(ssl, SSL_CTX_set_default_verify_paths)
JUV_LAZY3(ssl, SSL_CTX_set_ex_data)
JUV_LAZY2(ssl, SSL_CTX_set_options)
JUV_LAZY3(ssl, SSL_CTX_set_verify)
JUV_LAZY2(ssl, SSL_CTX_set_verify_depth)
JUV_LAZY2(ssl, SSL_CTX_use_PrivateKey)
JUV_LAZY3(ssl, SSL_CTX_use_PrivateKey_file)
JUV_LAZY2(ssl, SSL_CTX_use_RSAPrivateKey)
JUV_LAZY3(ssl, SSL_CTX_use_RSAPrivateKey_file)
JUV_LAZY2(ssl, SSL_CTX_use_certificate)
JUV_LAZY3(ssl, SSL_CTX_use_certificate_ASN1)
JUV_LAZY2(ssl, SSL_CTX_use_certificate_chain_file)
JUV_LAZY3(ssl, SSL_CTX_use_certificate_file)
JUV_LAZY1(ssl, SSL_accept)
JUV_LAZY1(ssl, SSL_connect)
JUV_LAZY4(ssl, SSL_ctrl)
JUV_LAZY1(ssl, SSL_free)
JUV_LAZY1(ssl, SSL_get_SSL_CTX)
JUV_LAZY2(ssl, SSL_get_error)
JUV_LAZY2(ssl, SSL_get_ex_data)
JUV_LAZY0(ssl, SSL_get_ex_data_X509_STORE_CTX_idx)
JUV_LAZY1(ssl, SSL_get_shutdown)
JUV_LAZY1(ssl, SSL_get_verify_callback)
JUV_LAZY1(ssl, SSL_get_verify_mode)
JUV_LAZY1(ssl, SSL_new)
JUV_LAZY3(ssl, SSL_read)
JUV_LAZY3(ssl, SSL_set_bio)
JUV_LAZY3(ssl, SSL_set_ex_data)
JUV_LAZY3(ssl, SSL_set_verify)
JUV_LAZY2(ssl, SSL_set_verify_depth)
JUV_LAZY1(ssl, SSL_shutdown)
JUV_LAZY3(ssl, SSL_write)
JUV_LAZY0(ssl, TLS_client_method)
JUV_LAZY0(ssl, TLS_method)
JUV_LAZY0(ssl, TLS_server_method)
JUV_LAZY4(crypto, BIO_ctrl)
JUV_LAZY1(crypto, BIO_ctrl_pending)
JUV_LAZY1(crypto, BIO_free)
JUV_LAZY4(crypto, BIO_new_bio_pair)
JUV_LAZY2(crypto, BIO_new_file)
JUV_LAZY2(crypto, BIO_new_mem_buf)
JUV_LAZY3(crypto, BIO_read)
JUV_LAZY3(crypto, BIO_write)
JUV_LAZY3(crypto, CRYPTO_free)
JUV_LAZY3(crypto, CRYPTO_memcmp)
JUV_LAZY1(crypto, DH_free)
JUV_LAZY0(crypto, ERR_clear_error)
JUV_LAZY1(crypto, ERR_func_error_string)
JUV_LAZY0(crypto, ERR_get_error)
JUV_LAZY1(crypto, ERR_lib_error_string)
JUV_LAZY0(crypto, ERR_peek_error)
JUV_LAZY0(crypto, ERR_peek_last_error)
JUV_LAZY1(crypto, ERR_reason_error_string)
JUV_LAZY1(crypto, ERR_remove_state)
JUV_LAZY1(crypto, ERR_remove_thread_state)
JUV_LAZY6(crypto, EVP_Digest)
JUV_LAZY3(crypto, EVP_DigestFinal_ex)
JUV_LAZY3(crypto, EVP_DigestInit_ex)
JUV_LAZY5(crypto, EVP_DigestSign)
JUV_LAZY5(crypto, EVP_DigestSignInit)
JUV_LAZY3(crypto, EVP_DigestUpdate)
JUV_LAZY5(crypto, EVP_DigestVerify)
JUV_LAZY5(crypto, EVP_DigestVerifyInit)
JUV_LAZY1(crypto, EVP_MD_CTX_free)
JUV_LAZY0(crypto, EVP_MD_CTX_new)
JUV_LAZY3(crypto, EVP_MD_fetch)
JUV_LAZY1(crypto, EVP_PKEY_free)
JUV_LAZY1(crypto, EVP_PKEY_get_id)
JUV_LAZY3(crypto, EVP_PKEY_get_raw_public_key)
JUV_LAZY2(crypto, EVP_PKEY_is_a)
JUV_LAZY4(crypto, EVP_PKEY_new_raw_public_key)
JUV_LAZY0(crypto, EVP_md5)
JUV_LAZY0(crypto, EVP_sha256)
JUV_LAZY7(crypto, HMAC)
JUV_LAZY4(crypto, PEM_read_bio_DHparams)
JUV_LAZY2(crypto, PEM_read_bio_Parameters)
JUV_LAZY4(crypto, PEM_read_bio_PrivateKey)
JUV_LAZY4(crypto, PEM_read_bio_RSAPrivateKey)
JUV_LAZY4(crypto, PEM_read_bio_X509)
JUV_LAZY4(crypto, PEM_read_bio_X509_AUX)
JUV_LAZY2(crypto, RAND_bytes)
JUV_LAZY1(crypto, RSA_free)
JUV_LAZY3(crypto, SHA1)
JUV_LAZY3(crypto, SHA256)
JUV_LAZY1(crypto, X509_STORE_CTX_get_current_cert)
JUV_LAZY1(crypto, X509_STORE_CTX_get_error_depth)
JUV_LAZY2(crypto, X509_STORE_CTX_get_ex_data)
JUV_LAZY2(crypto, X509_STORE_add_cert)
JUV_LAZY5(crypto, X509_check_host)
JUV_LAZY3(crypto, X509_check_ip_asc)
JUV_LAZY1(crypto, X509_free)
JUV_LAZY2(crypto, d2i_PrivateKey_bio)
JUV_LAZY2(crypto, d2i_RSAPrivateKey_bio)
JUV_LAZY3(sqlite, sqlite3_bind_int64)
JUV_LAZY5(sqlite, sqlite3_bind_text)
JUV_LAZY2(sqlite, sqlite3_busy_timeout)
JUV_LAZY1(sqlite, sqlite3_changes)
JUV_LAZY1(sqlite, sqlite3_clear_bindings)
JUV_LAZY1(sqlite, sqlite3_close_v2)
JUV_LAZY2(sqlite, sqlite3_column_blob)
JUV_LAZY2(sqlite, sqlite3_column_bytes)
JUV_LAZY2(sqlite, sqlite3_column_double)
JUV_LAZY2(sqlite, sqlite3_column_int)
JUV_LAZY2(sqlite, sqlite3_column_int64)
JUV_LAZY2(sqlite, sqlite3_column_text)
JUV_LAZY2(sqlite, sqlite3_column_type)
JUV_LAZY1(sqlite, sqlite3_errmsg)
JUV_LAZY1(sqlite, sqlite3_errstr)
JUV_LAZY5(sqlite, sqlite3_exec)
JUV_LAZY1(sqlite, sqlite3_finalize)
JUV_LAZY1(sqlite, sqlite3_free)
JUV_LAZY4(sqlite, sqlite3_open_v2)
JUV_LAZY5(sqlite, sqlite3_prepare_v2)
JUV_LAZY6(sqlite, sqlite3_prepare_v3)
JUV_LAZY1(sqlite, sqlite3_reset)
JUV_LAZY1(sqlite, sqlite3_step)
JUV_LAZY1(vterm, vterm_free)
JUV_LAZY3(vterm, vterm_input_write)
JUV_LAZY2(vterm, vterm_new)
JUV_LAZY1(vterm, vterm_obtain_state)
JUV_LAZY3(vterm, vterm_output_set_callback)
JUV_LAZY3(vterm, vterm_set_size)
JUV_LAZY2(vterm, vterm_set_utf8)
JUV_LAZY2(vterm, vterm_state_get_cursorpos)
JUV_LAZY2(vterm, vterm_state_get_lineinfo)
JUV_LAZY2(vterm, vterm_state_reset)
JUV_LAZY3(vterm, vterm_state_set_callbacks)
JUV_LAZY1(utf8proc, utf8proc_category)
JUV_LAZY2(utf8proc, utf8proc_encode_char)
JUV_LAZY3(utf8proc, utf8proc_iterate)
JUV_LAZY4(utf8proc, utf8proc_map)
JUV_LAZY1(utf8proc, utf8proc_tolower)

}  // extern "C"
