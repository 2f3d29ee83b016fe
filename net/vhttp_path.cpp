// Remote path objects: immutable reference-counted texts naming a request's
// target. Any thread; the text lives as long as the object.
#include <cstring>
#include <new>

#include "net/vhttp.h"

namespace {

struct path_body {
  char* text = nullptr;
  size_t len = 0;
};

void path_destroy(vhandle h) {
  delete[] vobj_body<path_body>(h)->text;
  vobj_free<path_body>(h);
}

}  // namespace

vhandle vhttp_path_create(const char* text, size_t len) {
  if (!text) {
    verr_set(VERR_INVAL);
    return nullptr;
  }
  char* copy = new (std::nothrow) char[len + 1];
  if (!copy) {
    verr_set(VERR_NOMEM);
    return nullptr;
  }
  std::memcpy(copy, text, len);
  copy[len] = '\0';
  vhandle h = vobj_make<path_body>(path_destroy);
  if (!h) {
    delete[] copy;
    return nullptr;
  }
  path_body* b = vobj_body<path_body>(h);
  b->text = copy;
  b->len = len;
  return h;
}

const char* vhttp_path_text(vhandle path, size_t* len) {
  if (!vobj_valid(path, path_destroy)) return nullptr;
  const path_body* b = vobj_body<path_body>(path);
  if (len) *len = b->len;
  return b->text;
}
