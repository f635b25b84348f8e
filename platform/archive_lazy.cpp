// The libarchive calls of the program, each opening the installed library at
// its first use instead of when the program starts: the library and the ones
// under it (XML, ICU, compressors) are a large part of start-up, which every
// short run of the main program (the fenced child of a safe script) would pay.
// Without the library, archives fail to open with a plain error.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

namespace {

void* thuVien() {
  static void* so = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  return so;
}

template <auto F>
decltype(F) ham(const char* name) {
  void* so = thuVien();
  return so ? reinterpret_cast<decltype(F)>(dlsym(so, name)) : nullptr;
}

}  // namespace

// Each entry is looked up once; a missing one stays null and its call fails.
#define JUV_ARCHIVE_HAM(name) static const auto f = ham<&::name>(#name)

extern "C" {

struct archive* archive_read_new(void) {
  JUV_ARCHIVE_HAM(archive_read_new);
  return f ? f() : nullptr;
}
int archive_read_free(struct archive* a) {
  JUV_ARCHIVE_HAM(archive_read_free);
  return f && a ? f(a) : ARCHIVE_OK;
}
int archive_read_support_filter_gzip(struct archive* a) {
  JUV_ARCHIVE_HAM(archive_read_support_filter_gzip);
  return f && a ? f(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_tar(struct archive* a) {
  JUV_ARCHIVE_HAM(archive_read_support_format_tar);
  return f && a ? f(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_zip(struct archive* a) {
  JUV_ARCHIVE_HAM(archive_read_support_format_zip);
  return f && a ? f(a) : ARCHIVE_FATAL;
}
int archive_read_support_format_zip_seekable(struct archive* a) {
  JUV_ARCHIVE_HAM(archive_read_support_format_zip_seekable);
  return f && a ? f(a) : ARCHIVE_FATAL;
}
int archive_read_open_filename(struct archive* a, const char* name, size_t block) {
  JUV_ARCHIVE_HAM(archive_read_open_filename);
  return f && a ? f(a, name, block) : ARCHIVE_FATAL;
}
int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
  JUV_ARCHIVE_HAM(archive_read_open_memory);
  return f && a ? f(a, buf, size) : ARCHIVE_FATAL;
}
int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  JUV_ARCHIVE_HAM(archive_read_next_header);
  return f && a ? f(a, e) : ARCHIVE_FATAL;
}
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
  JUV_ARCHIVE_HAM(archive_read_data);
  return f && a ? f(a, buf, size) : ARCHIVE_FATAL;
}
const char* archive_error_string(struct archive* a) {
  JUV_ARCHIVE_HAM(archive_error_string);
  if (!f || !a) return "libarchive.so.13 không nạp được";
  return f(a);
}
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  JUV_ARCHIVE_HAM(archive_entry_filetype);
  return f(e);
}
const char* archive_entry_hardlink(struct archive_entry* e) {
  JUV_ARCHIVE_HAM(archive_entry_hardlink);
  return f(e);
}
const char* archive_entry_pathname(struct archive_entry* e) {
  JUV_ARCHIVE_HAM(archive_entry_pathname);
  return f(e);
}
__LA_MODE_T archive_entry_perm(struct archive_entry* e) {
  JUV_ARCHIVE_HAM(archive_entry_perm);
  return f(e);
}
la_int64_t archive_entry_size(struct archive_entry* e) {
  JUV_ARCHIVE_HAM(archive_entry_size);
  return f(e);
}
const char* archive_entry_symlink(struct archive_entry* e) {
  JUV_ARCHIVE_HAM(archive_entry_symlink);
  return f(e);
}

}  // extern "C"
