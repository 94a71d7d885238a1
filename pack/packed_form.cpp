#include "pack/packed_form.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace konvero {

namespace {

enum Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kTextString = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

constexpr uint8_t kFalse = 0xF4, kTrue = 0xF5, kNullByte = 0xF6;
constexpr uint8_t kHalf = 0xF9, kSingle = 0xFA, kDouble = 0xFB;

// ------------------------------------------------------------------ sizes

size_t HeadSize(uint64_t n) {
  if (n < 24) return 1;
  if (n <= 0xFF) return 2;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFFu) return 5;
  return 9;
}

size_t IntSize(int64_t v) { return HeadSize(v >= 0 ? static_cast<uint64_t>(v) : ~static_cast<uint64_t>(v)); }
size_t StringSize(size_t n) { return HeadSize(n) + n; }

size_t FieldsSize(const TRtcRecord& r) {
  size_t n = HeadSize(r.count());
  for (const auto& f : r.fields()) n += StringSize(f.name.size()) + PackedSize(f.value);
  return n;
}

// ------------------------------------------------------------------ writer

// Writes into a buffer that was sized beforehand: no checks, no growth.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* position() const { return p_; }

  void head(uint8_t major, uint64_t n) {
    uint8_t m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
      byte(m | static_cast<uint8_t>(n));
    } else if (n <= 0xFF) {
      byte(m | 24);
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(m | 25);
      bigEndian(n, 2);
    } else if (n <= 0xFFFFFFFFu) {
      byte(m | 26);
      bigEndian(n, 4);
    } else {
      byte(m | 27);
      bigEndian(n, 8);
    }
  }
  void integer(int64_t v) {
    if (v >= 0) head(kUnsigned, static_cast<uint64_t>(v));
    else head(kNegative, ~static_cast<uint64_t>(v));
  }
  void string(uint8_t major, std::string_view s) {
    head(major, s.size());
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void wide(std::u16string_view s) {
    head(kBytes, s.size() * 2);
    for (char16_t c : s) {
      byte(static_cast<uint8_t>(c & 0xFF));
      byte(static_cast<uint8_t>(c >> 8));
    }
  }
  void float64(double d) {
    byte(kDouble);
    bigEndian(std::bit_cast<uint64_t>(d), 8);
  }
  void byte(uint8_t b) { *p_++ = static_cast<char>(b); }

  void value(const TRtcValue& v) {
    switch (v.kind()) {
      case ValueKind::Null: byte(kNullByte); break;
      case ValueKind::Boolean: byte(v.asBoolean() ? kTrue : kFalse); break;
      case ValueKind::Integer: integer(v.asInteger()); break;
      case ValueKind::LargeInt: head(kTag, cbor_tag::kLargeInt), integer(v.asLargeInt()); break;
      case ValueKind::DateTime: head(kTag, cbor_tag::kDateTime), integer(v.asDateTime()); break;
      case ValueKind::Float: float64(v.asFloat()); break;
      case ValueKind::String: string(kBytes, v.bytes()); break;
      case ValueKind::WideString: head(kTag, cbor_tag::kWideString), wide(v.wideChars()); break;
      case ValueKind::Text: string(kTextString, v.bytes()); break;
      case ValueKind::ByteStream: head(kTag, cbor_tag::kByteStream), string(kBytes, v.bytes()); break;
      case ValueKind::Exception: head(kTag, cbor_tag::kException), string(kTextString, v.bytes()); break;
      case ValueKind::Record: record(v.asRecord()); break;
      case ValueKind::Array: {
        const TRtcArray& a = v.asArray();
        head(kArray, a.count());
        for (const TRtcValue& item : a.items()) value(item);
        break;
      }
      case ValueKind::DataSet: {
        const TRtcDataSet& d = v.asDataSet();
        head(kTag, cbor_tag::kDataSet);
        head(kArray, d.RowCount());
        for (size_t i = 0; i < d.RowCount(); ++i) record(d.row(i));
        break;
      }
      case ValueKind::Function: function(v.asFunction()); break;
    }
  }
  void record(const TRtcRecord& r) {
    head(kMap, r.count());
    for (const auto& f : r.fields()) {
      string(kTextString, f.name);
      value(f.value);
    }
  }
  void function(const TRtcFunctionInfo& f) {
    head(kTag, cbor_tag::kFunction);
    head(kArray, 2);
    string(kTextString, f.FunctionName());
    record(f);
  }

 private:
  void bigEndian(uint64_t n, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *p_++ = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  char* p_;
};

template <class T>
void AppendPacked(const T& v, std::string& out) {
  size_t size = PackedSize(v);
  size_t start = out.size();
  // resize_and_overwrite would skip the zero fill; resize is close enough
  // next to the copy of the payload itself.
  out.resize(start + size);
  Writer w(out.data() + start);
  if constexpr (std::is_same_v<T, TRtcValue>) w.value(v);
  else if constexpr (std::is_same_v<T, TRtcFunctionInfo>) w.function(v);
  else w.record(v);
}

// ------------------------------------------------------------------ reader

class Reader {
 public:
  Reader(std::string_view in, const UnpackLimits& limits) : in_(in), limits_(limits) {}

  TRtcValue value(size_t depth) {
    if (++items_ > limits_.maxItems) fail("more than " + std::to_string(limits_.maxItems) + " items");
    size_t at = pos_;
    uint8_t initial = next();
    uint8_t major = initial >> 5;
    uint8_t info = initial & 0x1F;
    if (major == kSimple) return simple(info, at);
    uint64_t n = argument(info, at);
    switch (major) {
      case kUnsigned:
        if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
          return TRtcValue::Integer(static_cast<int32_t>(n));
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range", at);
        return TRtcValue::LargeInt(static_cast<int64_t>(n));
      case kNegative: {
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range", at);
        int64_t v = -1 - static_cast<int64_t>(n);
        if (v >= std::numeric_limits<int32_t>::min()) return TRtcValue::Integer(static_cast<int32_t>(v));
        return TRtcValue::LargeInt(v);
      }
      case kBytes: return TRtcValue::String(std::string(take(n, at)));
      case kTextString: return TRtcValue::Text(std::string(take(n, at)));
      case kArray: {
        enter(depth, at);
        TRtcValue v;
        TRtcArray& a = v.newArray();
        a.reserve(countFor(n, 1, at));
        for (uint64_t i = 0; i < n; ++i) a.append(value(depth + 1));
        return v;
      }
      case kMap: {
        enter(depth, at);
        TRtcValue v;
        fields(v.newRecord(), n, depth + 1, at);
        return v;
      }
      case kTag: return tagged(n, depth, at);
    }
    fail("unknown major type", at);
  }

  void expectEnd() {
    if (pos_ != in_.size()) fail(std::to_string(in_.size() - pos_) + " trailing bytes", pos_);
  }

  [[noreturn]] void fail(const std::string& what, size_t at = SIZE_MAX) const {
    std::string msg = "Invalid packed value: " + what;
    if (at != SIZE_MAX) msg += " at offset " + std::to_string(at);
    throw PackedValueError(msg);
  }

  // Reads the head of a map (for records and function parameters).
  uint64_t mapHead(size_t& at) {
    at = pos_;
    uint8_t initial = next();
    if ((initial >> 5) != kMap) fail("expected a record", at);
    return argument(initial & 0x1F, at);
  }

  void fields(TRtcRecord& r, uint64_t n, size_t depth, size_t at) {
    r.reserve(countFor(n, 2, at));
    for (uint64_t i = 0; i < n; ++i) {
      size_t keyAt = pos_;
      uint8_t initial = next();
      if ((initial >> 5) != kTextString) fail("field name is not text", keyAt);
      std::string_view name = take(argument(initial & 0x1F, keyAt), keyAt);
      if (!r.add(name, value(depth))) fail("duplicate field \"" + std::string(name) + "\"", keyAt);
    }
  }

  TRtcFunctionInfo function(size_t depth, size_t at) {
    uint8_t initial = next();
    if (initial != ((kArray << 5) | 2)) fail("function call is not [name, parameters]", at);
    size_t nameAt = pos_;
    uint8_t nameHead = next();
    if ((nameHead >> 5) != kTextString) fail("function name is not text", nameAt);
    TRtcFunctionInfo f{std::string(take(argument(nameHead & 0x1F, nameAt), nameAt))};
    size_t mapAt;
    uint64_t n = mapHead(mapAt);
    enter(depth, mapAt);
    fields(f, n, depth + 1, mapAt);
    return f;
  }

  void enter(size_t depth, size_t at) const {
    if (depth >= limits_.maxDepth) fail("nesting deeper than " + std::to_string(limits_.maxDepth), at);
  }

 private:
  uint8_t next() {
    if (pos_ >= in_.size()) fail("truncated", pos_);
    return static_cast<uint8_t>(in_[pos_++]);
  }

  uint64_t bigEndian(int bytes, size_t at) {
    if (in_.size() - pos_ < static_cast<size_t>(bytes)) fail("truncated", at);
    uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | static_cast<uint8_t>(in_[pos_++]);
    return n;
  }

  uint64_t argument(uint8_t info, size_t at) {
    if (info < 24) return info;
    switch (info) {
      case 24: return bigEndian(1, at);
      case 25: return bigEndian(2, at);
      case 26: return bigEndian(4, at);
      case 27: return bigEndian(8, at);
      case 31: fail("indefinite lengths are not supported", at);
      default: fail("reserved additional information " + std::to_string(info), at);
    }
  }

  std::string_view take(uint64_t n, size_t at) {
    if (n > in_.size() - pos_)
      fail("length " + std::to_string(n) + " exceeds the " + std::to_string(in_.size() - pos_) +
               " bytes that remain",
           at);
    std::string_view s = in_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  // A claimed element count can not exceed what the remaining bytes could hold.
  size_t countFor(uint64_t n, size_t minBytesEach, size_t at) const {
    if (n > (in_.size() - pos_) / minBytesEach)
      fail("count " + std::to_string(n) + " exceeds the remaining bytes", at);
    return static_cast<size_t>(n);
  }

  TRtcValue simple(uint8_t info, size_t at) {
    switch (initialOf(info)) {
      case kFalse: return TRtcValue::Boolean(false);
      case kTrue: return TRtcValue::Boolean(true);
      case kNullByte: return TRtcValue::Null();
      case kHalf: return TRtcValue::Float(halfToDouble(static_cast<uint16_t>(bigEndian(2, at))));
      case kSingle:
        return TRtcValue::Float(std::bit_cast<float>(static_cast<uint32_t>(bigEndian(4, at))));
      case kDouble: return TRtcValue::Float(std::bit_cast<double>(bigEndian(8, at)));
      default: fail("unsupported simple value " + std::to_string(info), at);
    }
  }
  static uint8_t initialOf(uint8_t info) { return static_cast<uint8_t>((kSimple << 5) | info); }

  static double halfToDouble(uint16_t h) {
    int exp = (h >> 10) & 0x1F;
    int mant = h & 0x3FF;
    double v = exp == 0 ? std::ldexp(mant, -24)
               : exp != 31 ? std::ldexp(mant + 1024, exp - 25)
               : (mant == 0 ? INFINITY : NAN);
    return (h & 0x8000) ? -v : v;
  }

  TRtcValue tagged(uint64_t tag, size_t depth, size_t at) {
    enter(depth, at);
    size_t innerAt = pos_;
    switch (tag) {
      case cbor_tag::kLargeInt:
      case cbor_tag::kDateTime: {
        TRtcValue inner = value(depth + 1);
        if (inner.kind() != ValueKind::Integer && inner.kind() != ValueKind::LargeInt)
          fail("tag " + std::to_string(tag) + " needs an integer", innerAt);
        return tag == cbor_tag::kLargeInt ? TRtcValue::LargeInt(inner.asLargeInt())
                                          : TRtcValue::DateTime(inner.asLargeInt());
      }
      case cbor_tag::kWideString: {
        std::string_view b = stringOf(kBytes, innerAt);
        if (b.size() % 2) fail("wide string of odd byte length", innerAt);
        std::u16string w(b.size() / 2, u'\0');
        for (size_t i = 0; i < w.size(); ++i)
          w[i] = static_cast<char16_t>(static_cast<uint8_t>(b[2 * i]) | (static_cast<uint8_t>(b[2 * i + 1]) << 8));
        return TRtcValue::WideString(std::move(w));
      }
      case cbor_tag::kByteStream: return TRtcValue::ByteStream(std::string(stringOf(kBytes, innerAt)));
      case cbor_tag::kException: return TRtcValue::Exception(std::string(stringOf(kTextString, innerAt)));
      case cbor_tag::kDataSet: {
        uint8_t initial = next();
        if ((initial >> 5) != kArray) fail("data set is not an array of rows", innerAt);
        uint64_t rows = argument(initial & 0x1F, innerAt);
        countFor(rows, 1, innerAt);
        TRtcValue v;
        TRtcDataSet& d = v.newDataSet();
        for (uint64_t i = 0; i < rows; ++i) {
          if (++items_ > limits_.maxItems) fail("too many items");
          size_t rowAt;
          uint64_t n = mapHead(rowAt);
          enter(depth + 1, rowAt);
          fields(d.Append(), n, depth + 2, rowAt);
        }
        d.First();
        return v;
      }
      case cbor_tag::kFunction: return TRtcValue::FromFunction(function(depth + 1, innerAt));
      default: fail("unknown tag " + std::to_string(tag), at);
    }
  }

  std::string_view stringOf(uint8_t major, size_t at) {
    uint8_t initial = next();
    if ((initial >> 5) != major) fail(major == kBytes ? "expected a byte string" : "expected a text string", at);
    return take(argument(initial & 0x1F, at), at);
  }

  std::string_view in_;
  const UnpackLimits& limits_;
  size_t pos_ = 0;
  size_t items_ = 0;
};

}  // namespace

size_t PackedSize(const TRtcValue& v) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Boolean: return 1;
    case ValueKind::Integer: return IntSize(v.asInteger());
    case ValueKind::LargeInt: return HeadSize(cbor_tag::kLargeInt) + IntSize(v.asLargeInt());
    case ValueKind::DateTime: return HeadSize(cbor_tag::kDateTime) + IntSize(v.asDateTime());
    case ValueKind::Float: return 9;
    case ValueKind::String:
    case ValueKind::Text: return StringSize(v.bytes().size());
    case ValueKind::WideString: return HeadSize(cbor_tag::kWideString) + StringSize(v.wideChars().size() * 2);
    case ValueKind::ByteStream: return HeadSize(cbor_tag::kByteStream) + StringSize(v.bytes().size());
    case ValueKind::Exception: return HeadSize(cbor_tag::kException) + StringSize(v.bytes().size());
    case ValueKind::Record: return FieldsSize(v.asRecord());
    case ValueKind::Array: {
      const TRtcArray& a = v.asArray();
      size_t n = HeadSize(a.count());
      for (const TRtcValue& item : a.items()) n += PackedSize(item);
      return n;
    }
    case ValueKind::DataSet: {
      const TRtcDataSet& d = v.asDataSet();
      size_t n = HeadSize(cbor_tag::kDataSet) + HeadSize(d.RowCount());
      for (size_t i = 0; i < d.RowCount(); ++i) n += FieldsSize(d.row(i));
      return n;
    }
    case ValueKind::Function: return PackedSize(v.asFunction());
  }
  return 0;
}

size_t PackedSize(const TRtcRecord& r) { return FieldsSize(r); }

size_t PackedSize(const TRtcFunctionInfo& f) {
  return HeadSize(cbor_tag::kFunction) + 1 + StringSize(f.FunctionName().size()) + FieldsSize(f);
}

void PackInto(const TRtcValue& v, std::string& out) { AppendPacked(v, out); }
void PackInto(const TRtcRecord& r, std::string& out) { AppendPacked(r, out); }
void PackInto(const TRtcFunctionInfo& f, std::string& out) { AppendPacked(f, out); }

std::string Pack(const TRtcValue& v) {
  std::string out;
  PackInto(v, out);
  return out;
}
std::string Pack(const TRtcRecord& r) {
  std::string out;
  PackInto(r, out);
  return out;
}
std::string Pack(const TRtcFunctionInfo& f) {
  std::string out;
  PackInto(f, out);
  return out;
}

TRtcValue Unpack(std::string_view bytes, const UnpackLimits& limits) {
  Reader r(bytes, limits);
  TRtcValue v = r.value(0);
  r.expectEnd();
  return v;
}

TRtcRecord UnpackRecord(std::string_view bytes, const UnpackLimits& limits) {
  TRtcValue v = Unpack(bytes, limits);
  if (v.kind() == ValueKind::Function) return std::move(static_cast<TRtcRecord&>(v.asFunction()));
  if (v.kind() != ValueKind::Record)
    throw PackedValueError(std::string("Invalid packed value: expected a record, found ") + ValueKindName(v.kind()));
  return std::move(v.asRecord());
}

TRtcFunctionInfo UnpackFunction(std::string_view bytes, const UnpackLimits& limits) {
  TRtcValue v = Unpack(bytes, limits);
  if (v.kind() != ValueKind::Function)
    throw PackedValueError(std::string("Invalid packed value: expected a function call, found ") +
                           ValueKindName(v.kind()));
  return std::move(v.asFunction());
}

}  // namespace konvero
