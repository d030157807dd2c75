#include "adapters/http/coding.hpp"

#include <cstring>

#include <zlib.h>
#include <zstd.h>

namespace tavrel::adapters::http {
namespace {

constexpr std::size_t kStep = 16 * 1024;

class GzipEncoder final : public Encoder {
 public:
  explicit GzipEncoder(int level) {
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ok_) return;
    init_ = true;
    std::memset(&header_, 0, sizeof header_);
    header_.os = 255;  // unknown: the answer must not depend on the build machine
    ok_ = deflateSetHeader(&zs_, &header_) == Z_OK;
  }
  ~GzipEncoder() override {
    if (init_) deflateEnd(&zs_);
  }

  std::string update(std::string_view input, bool flush) override {
    return run(input, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  }
  std::string finish() override { return run({}, Z_FINISH); }
  bool failed() const override { return !ok_; }

 private:
  std::string run(std::string_view input, int mode) {
    std::string out;
    if (!ok_) return out;
    out.reserve(input.size() / 4 + 64);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      std::size_t used = out.size();
      out.resize(used + kStep);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs_.avail_out = static_cast<uInt>(kStep);
      int rc = deflate(&zs_, mode);
      out.resize(used + (kStep - zs_.avail_out));
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return {};
      }
      if (mode == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
        continue;
      }
      if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    return out;
  }

  z_stream zs_{};
  gz_header header_{};
  bool ok_ = false;
  bool init_ = false;
};

class ZstdEncoder final : public Encoder {
 public:
  explicit ZstdEncoder(int level) : cctx_(ZSTD_createCCtx()) {
    ok_ = cctx_ != nullptr && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level));
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  std::string update(std::string_view input, bool flush) override {
    return run(input, flush ? ZSTD_e_flush : ZSTD_e_continue);
  }
  std::string finish() override { return run({}, ZSTD_e_end); }
  bool failed() const override { return !ok_; }
  void pledge(std::size_t size) {
    if (ok_) ok_ = !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx_, size));
  }

 private:
  std::string run(std::string_view input, ZSTD_EndDirective mode) {
    std::string out;
    if (!ok_) return out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      std::size_t used = out.size();
      out.resize(used + kStep);
      ZSTD_outBuffer o{out.data() + used, kStep, 0};
      std::size_t remaining = ZSTD_compressStream2(cctx_, &o, &in, mode);
      out.resize(used + o.pos);
      if (ZSTD_isError(remaining)) {
        ok_ = false;
        return {};
      }
      bool done = mode == ZSTD_e_continue ? in.pos == in.size : remaining == 0;
      if (done) break;
    }
    return out;
  }

  ZSTD_CCtx* cctx_;
  bool ok_ = false;
};

}  // namespace

std::string_view coding_name(Coding coding) { return coding == Coding::gzip ? "gzip" : "zstd"; }

std::unique_ptr<Encoder> Encoder::make(Coding coding, std::optional<int> level) {
  if (coding == Coding::gzip) return std::make_unique<GzipEncoder>(level.value_or(Z_DEFAULT_COMPRESSION));
  return std::make_unique<ZstdEncoder>(level.value_or(ZSTD_CLEVEL_DEFAULT));
}

std::optional<std::string> compress(Coding coding, std::string_view body, std::optional<int> level) {
  if (coding == Coding::gzip) {
    // One reusable deflate state per thread: setting one up costs more than compressing a small answer.
    struct Deflater {
      z_stream zs{};
      gz_header header{};
      int level = 0;
      bool ready = false;
      ~Deflater() {
        if (ready) deflateEnd(&zs);
      }
    };
    thread_local Deflater d;
    int want = level.value_or(6);  // zlib's default level
    if (d.ready && d.level != want) {
      deflateEnd(&d.zs);
      d.ready = false;
    }
    if (!d.ready) {
      d.zs = z_stream{};
      if (deflateInit2(&d.zs, want, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
      d.ready = true;
      d.level = want;
    } else if (deflateReset(&d.zs) != Z_OK) {
      return std::nullopt;
    }
    d.header = gz_header{};
    d.header.os = 255;
    if (deflateSetHeader(&d.zs, &d.header) != Z_OK) return std::nullopt;
    std::string out;
    out.resize(deflateBound(&d.zs, static_cast<uLong>(body.size())));
    d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    d.zs.avail_in = static_cast<uInt>(body.size());
    d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    d.zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&d.zs, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    // NOTE: avail_out never exceeds out.size(), so this only shrinks; g++ 12 cannot see that and warns about a
    // memset of a huge size inside resize in Release builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    out.resize(out.size() - d.zs.avail_out);
#pragma GCC diagnostic pop
    return out;
  }
  struct Compressor {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~Compressor() { ZSTD_freeCCtx(cctx); }
  };
  thread_local Compressor c;
  if (!c.cctx) return std::nullopt;
  std::string out;
  out.resize(ZSTD_compressBound(body.size()));
  std::size_t n = ZSTD_compressCCtx(c.cctx, out.data(), out.size(), body.data(), body.size(),
                                    level.value_or(ZSTD_CLEVEL_DEFAULT));
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> decompress(Coding coding, std::string_view body) {
  std::string out;
  if (coding == Coding::gzip) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      std::size_t used = out.size();
      out.resize(used + kStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(kStep);
      rc = inflate(&zs, Z_NO_FLUSH);
      out.resize(used + (kStep - zs.avail_out));
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    bool good = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!good) return std::nullopt;
    return out;
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return std::nullopt;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::size_t last = 1;
  while (in.pos < in.size) {
    std::size_t used = out.size();
    out.resize(used + kStep);
    ZSTD_outBuffer o{out.data() + used, kStep, 0};
    last = ZSTD_decompressStream(dctx, &o, &in);
    out.resize(used + o.pos);
    if (ZSTD_isError(last)) break;
  }
  // Flush what the decoder still holds.
  while (!ZSTD_isError(last) && last != 0) {
    std::size_t used = out.size();
    out.resize(used + kStep);
    ZSTD_outBuffer o{out.data() + used, kStep, 0};
    std::size_t before = o.pos;
    last = ZSTD_decompressStream(dctx, &o, &in);
    out.resize(used + o.pos);
    if (o.pos == before) break;
  }
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(last) || last != 0) return std::nullopt;
  return out;
}

}  // namespace tavrel::adapters::http
