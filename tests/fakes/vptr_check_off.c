/* Preloaded into a sanitizer-built hub that a test drives out of file descriptors. UBSan's check of an object's
   dynamic type (its slow path, taken when the type is not in its cache yet) reads the vtable through a pipe it
   opens for the purpose; with no descriptor left it cannot, and it reports every such object, even a static
   one, as "does not point to an object of type ..." and ends the process. These no-ops stand in for that path
   only: AddressSanitizer and the other UBSan checks stay as they are. */
void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
  (void)data;
  (void)pointer;
  (void)hash;
}

void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  (void)data;
  (void)pointer;
  (void)hash;
}
