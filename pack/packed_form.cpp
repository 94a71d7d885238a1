/*
 * Converts values, records and function calls to CBOR bytes and back. Packing makes two passes:
 * PackedSize computes the exact length, then Writer fills a buffer of that size without checks, so
 * the two must agree for every kind of value. Unpacking makes one pass: Reader moves pos_ through
 * the input, checks lengths, counts, depth and the number of items before it relies on them, and
 * throws PackedValueError at the first violation. Unpack accepts exactly one value with nothing
 * after it, and UnpackRecord and UnpackFunction narrow its result by kind.
 */
#include "pack/packed_form.h"

#include "pack/packed_heads.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace konvero::pack {

namespace {

using packed::HeadSize;
// Major types as the reader meets them in an item's first byte.
constexpr uint8_t kUnsigned = 0, kNegative = 1, kBytes = 2, kTextString = 3, kArray = 4, kMap = 5, kTag = 6,
                  kSimple = 7;

// Whole initial bytes: major type 7 in the top three bits and the additional information below, so
// false is (7 << 5) | 20 = 0xF4.
constexpr uint8_t kFalse = 0xF4, kTrue = 0xF5, kNullByte = 0xF6;
constexpr uint8_t kHalf = 0xF9, kSingle = 0xFA, kDouble = 0xFB;

// ------------------------------------------------------------------ sizes

size_t IntSize(int64_t v) {
  // CBOR stores a negative v as -1 - v, which is ~v in two's complement: -1 becomes 0 and -500
  // becomes 499. The complement also works for the smallest int64_t, where negating would
  // overflow.
  return HeadSize(v >= 0 ? static_cast<uint64_t>(v) : ~static_cast<uint64_t>(v));
}
size_t StringSize(size_t n) {
  return HeadSize(n) + n;
}

// Counts what Writer::Record writes: the map head, then a text string and a value per field.
size_t FieldsSize(const Record& r) {
  size_t n = HeadSize(r.Count());
  for (const auto& f : r.Fields()) n += StringSize(f.name.size()) + PackedSize(f.value);
  return n;
}

// ------------------------------------------------------------------ writer

// Writes into a buffer that was sized beforehand: no checks, no growth.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* Position() const { return p_; }

  void Head(uint8_t major, uint64_t n) { p_ = packed::WriteHead(p_, static_cast<packed::Major>(major), n); }
  void Integer(int64_t v) {
    if (v >= 0)
      Head(kUnsigned, static_cast<uint64_t>(v));
    else
      Head(kNegative, ~static_cast<uint64_t>(v));
  }
  void String(uint8_t major, std::string_view s) {
    Head(major, s.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Two bytes per character, low byte first whatever the machine's byte order, so "A" becomes 41
  // 00. Numbers go the other way round, high byte first.
  void Wide(std::u16string_view s) {
    Head(kBytes, s.size() * 2);
    for (char16_t c : s) {
      Byte(static_cast<uint8_t>(c & 0xFF));
      Byte(static_cast<uint8_t>(c >> 8));
    }
  }
  // Uses the full eight bytes even where a shorter float would do, because PackedSize counts a
  // constant 9.
  void Float64(double d) {
    Byte(kDouble);
    BigEndian(std::bit_cast<uint64_t>(d), 8);
  }
  void Byte(uint8_t b) { *p_++ = static_cast<char>(b); }

  void WriteValue(const Value& v) {
    // A change to what a case writes needs the same change in PackedSize: a size that is too small
    // makes the Writer run past the buffer.
    switch (v.Kind()) {
      case ValueKind::kNull:
        Byte(kNullByte);
        break;
      case ValueKind::kBoolean:
        Byte(v.AsBoolean() ? kTrue : kFalse);
        break;
      case ValueKind::kInteger:
        Integer(v.AsInteger());
        break;
      case ValueKind::kLargeInt:
        // The tag keeps the kind: a LargeInt of 5 written without it would be read back as an
        // Integer.
        Head(kTag, cbor_tag::kLargeInt), Integer(v.AsLargeInt());
        break;
      case ValueKind::kDateTime:
        Head(kTag, cbor_tag::kDateTime), Integer(v.AsDateTime());
        break;
      case ValueKind::kFloat:
        Float64(v.AsFloat());
        break;
      case ValueKind::kString:
        // Strings and texts need no tag, because the reader tells them apart by major type: byte
        // string or text string.
        String(kBytes, v.Bytes());
        break;
      case ValueKind::kWideString:
        Head(kTag, cbor_tag::kWideString), Wide(v.WideChars());
        break;
      case ValueKind::kText:
        String(kTextString, v.Bytes());
        break;
      case ValueKind::kByteStream:
        Head(kTag, cbor_tag::kByteStream), String(kBytes, v.Bytes());
        break;
      case ValueKind::kException:
        Head(kTag, cbor_tag::kException), String(kTextString, v.Bytes());
        break;
      case ValueKind::kRecord:
        Record(v.AsRecord());
        break;
      case ValueKind::kArray: {
        const Array& a = v.AsArray();
        Head(kArray, a.Count());
        for (const Value& item : a.Items()) WriteValue(item);
        break;
      }
      case ValueKind::kDataSet: {
        const DataSet& d = v.AsDataSet();
        Head(kTag, cbor_tag::kDataSet);
        Head(kArray, d.RowCount());
        // Rows are plain maps without tags of their own, so every row repeats its field names.
        for (size_t i = 0; i < d.RowCount(); ++i) Record(d.Row(i));
        break;
      }
      case ValueKind::kFunction:
        Function(v.AsFunction());
        break;
    }
  }
  void Record(const Record& r) {
    Head(kMap, r.Count());
    for (const auto& f : r.Fields()) {
      String(kTextString, f.name);
      WriteValue(f.value);
    }
  }
  void Function(const FunctionCall& f) {
    Head(kTag, cbor_tag::kFunction);
    // This head is the single byte 0x82, the "+ 1" in PackedSize for a function call.
    Head(kArray, 2);
    String(kTextString, f.FunctionName());
    Record(f);
  }

 private:
  void BigEndian(uint64_t n, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *p_++ = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  char* p_;
};

template <class T>
void AppendPacked(const T& v, std::string& out) {
  size_t size = PackedSize(v);
  // Packing appends: what `out` already holds stays in front.
  size_t start = out.size();
  // resize_and_overwrite would skip the zero fill; resize is close enough
  // next to the copy of the payload itself.
  out.resize(start + size);
  // The pointer is taken after the resize, which may have moved the buffer.
  Writer w(out.data() + start);
  // A FunctionCall is also a Record, so it needs its own branch: written as a Record it would lose
  // its tag and name, and no longer fill the size computed for it.
  if constexpr (std::is_same_v<T, Value>)
    w.WriteValue(v);
  else if constexpr (std::is_same_v<T, FunctionCall>)
    w.Function(v);
  else
    w.Record(v);
}

// ------------------------------------------------------------------ reader

class Reader {
 public:
  // Keeps a view and a reference, so the bytes and the limits must outlive the Reader.
  Reader(std::string_view in, const UnpackLimits& limits) : in_(in), limits_(limits) {}

  Value ReadValue(size_t depth) {
    // Counts nested values too, so the limit holds for the whole input and not for one container.
    if (++items_ > limits_.max_items) Fail("more than " + std::to_string(limits_.max_items) + " items");
    size_t at = pos_;
    uint8_t initial = Next();
    uint8_t major = initial >> 5;
    uint8_t info = initial & 0x1F;
    // Major type 7 goes its own way before Argument, since its low bits select a constant or a
    // float width rather than a number.
    if (major == kSimple) return Simple(info, at);
    uint64_t n = Argument(info, at);
    switch (major) {
      case kUnsigned:
        // Without a tag the magnitude decides the kind: 2147483647 is read as an Integer,
        // 2147483648 as a LargeInt.
        if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
          return Value::Integer(static_cast<int32_t>(n));
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Fail("integer out of range", at);
        return Value::LargeInt(static_cast<int64_t>(n));
      case kNegative: {
        // The largest n allowed, 2^63 - 1, gives exactly the smallest int64_t below, so the
        // subtraction cannot overflow.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Fail("integer out of range", at);
        int64_t v = -1 - static_cast<int64_t>(n);
        if (v >= std::numeric_limits<int32_t>::min()) return Value::Integer(static_cast<int32_t>(v));
        return Value::LargeInt(v);
      }
      case kBytes:
        return Value::String(std::string(Take(n, at)));
      case kTextString:
        return Value::Text(std::string(Take(n, at)));
      case kArray: {
        Enter(depth, at);
        Value v;
        Array& a = v.NewArray();
        // CountFor runs before the memory is reserved, so a few bytes that claim billions of
        // elements fail here instead of allocating.
        a.Reserve(CountFor(n, 1, at));
        for (uint64_t i = 0; i < n; ++i) a.Append(ReadValue(depth + 1));
        return v;
      }
      case kMap: {
        Enter(depth, at);
        Value v;
        Fields(v.NewRecord(), n, depth + 1, at);
        return v;
      }
      case kTag:
        return Tagged(n, depth, at);
    }
    Fail("unknown major type", at);
  }

  void ExpectEnd() {
    if (pos_ != in_.size()) Fail(std::to_string(in_.size() - pos_) + " trailing bytes", pos_);
  }

  // SIZE_MAX stands for "no offset" and leaves the position out of the message.
  [[noreturn]] void Fail(const std::string& what, size_t at = SIZE_MAX) const {
    std::string msg = "Invalid packed value: " + what;
    if (at != SIZE_MAX) msg += " at offset " + std::to_string(at);
    throw PackedValueError(msg);
  }

  // Reads the head of a map (for records and function parameters).
  uint64_t MapHead(size_t& at) {
    // Hands the offset of the map's head back to the caller, for later error messages.
    at = pos_;
    uint8_t initial = Next();
    if ((initial >> 5) != kMap) Fail("expected a record", at);
    return Argument(initial & 0x1F, at);
  }

  void Fields(Record& r, uint64_t n, size_t depth, size_t at) {
    // A field takes at least two bytes: one for the head of its name and one for its value.
    r.Reserve(CountFor(n, 2, at));
    for (uint64_t i = 0; i < n; ++i) {
      size_t key_at = pos_;
      uint8_t initial = Next();
      if ((initial >> 5) != kTextString) Fail("field name is not text", key_at);
      std::string_view name = Take(Argument(initial & 0x1F, key_at), key_at);
      // `name` is a view into the input, so it stays valid while the value is read. Add reports a
      // name that is already there, and the whole input is then refused.
      if (!r.Add(name, ReadValue(depth))) Fail("duplicate field \"" + std::string(name) + "\"", key_at);
    }
  }

  FunctionCall Function(size_t depth, size_t at) {
    uint8_t initial = Next();
    // Only the one-byte head 0x82 is accepted, not a longer spelling of the same count such as 98
    // 02.
    if (initial != ((kArray << 5) | 2)) Fail("function call is not [name, parameters]", at);
    size_t name_at = pos_;
    uint8_t name_head = Next();
    if ((name_head >> 5) != kTextString) Fail("function name is not text", name_at);
    FunctionCall f{std::string(Take(Argument(name_head & 0x1F, name_at), name_at))};
    size_t map_at;
    uint64_t n = MapHead(map_at);
    // The parameters are a level of their own: in an outermost call the tag is at depth 0, this
    // map at 1 and the parameter values at 2.
    Enter(depth, map_at);
    Fields(f, n, depth + 1, map_at);
    return f;
  }

  void Enter(size_t depth, size_t at) const {
    // Reading is recursive, so this bounds the use of the stack. The outermost value has depth 0:
    // a max_depth of 2 admits containers and tags at depths 0 and 1, with plain values below them.
    if (depth >= limits_.max_depth) Fail("nesting deeper than " + std::to_string(limits_.max_depth), at);
  }

 private:
  uint8_t Next() {
    if (pos_ >= in_.size()) Fail("truncated", pos_);
    return static_cast<uint8_t>(in_[pos_++]);
  }

  uint64_t BigEndian(int bytes, size_t at) {
    // pos_ does not pass the end of the input, so the subtraction cannot wrap, whereas adding a
    // length to pos_ could.
    if (in_.size() - pos_ < static_cast<size_t>(bytes)) Fail("truncated", at);
    uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | static_cast<uint8_t>(in_[pos_++]);
    return n;
  }

  uint64_t Argument(uint8_t info, size_t at) {
    // Values below 24 sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 bytes that
    // follow. So 18 64 is 100 and 19 01 F4 is 500.
    if (info < 24) return info;
    switch (info) {
      case 24:
        return BigEndian(1, at);
      case 25:
        return BigEndian(2, at);
      case 26:
        return BigEndian(4, at);
      case 27:
        return BigEndian(8, at);
      case 31:
        Fail("indefinite lengths are not supported", at);
      default:
        Fail("reserved additional information " + std::to_string(info), at);
    }
  }

  std::string_view Take(uint64_t n, size_t at) {
    // Compared as 64-bit numbers before the cast to size_t, so a huge length cannot be cut down to
    // a small one. The view returned points into the input; callers copy what they keep.
    if (n > in_.size() - pos_)
      Fail("length " + std::to_string(n) + " exceeds the " + std::to_string(in_.size() - pos_) +
               " bytes that remain",
           at);
    std::string_view s = in_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  // A claimed element count can not exceed what the remaining bytes could hold.
  size_t CountFor(uint64_t n, size_t min_bytes_each, size_t at) const {
    // Divides the bytes that remain rather than multiplying n, which could overflow.
    if (n > (in_.size() - pos_) / min_bytes_each)
      Fail("count " + std::to_string(n) + " exceeds the remaining bytes", at);
    return static_cast<size_t>(n);
  }

  Value Simple(uint8_t info, size_t at) {
    // Rebuilds the initial byte, so that the cases can use the same constants as the Writer.
    switch (InitialOf(info)) {
      case kFalse:
        return Value::Boolean(false);
      case kTrue:
        return Value::Boolean(true);
      case kNullByte:
        return Value::Null();
      case kHalf:
        return Value::Float(HalfToDouble(static_cast<uint16_t>(BigEndian(2, at))));
      case kSingle:
        return Value::Float(std::bit_cast<float>(static_cast<uint32_t>(BigEndian(4, at))));
      case kDouble:
        return Value::Float(std::bit_cast<double>(BigEndian(8, at)));
      default:
        Fail("unsupported simple value " + std::to_string(info), at);
    }
  }
  static uint8_t InitialOf(uint8_t info) { return static_cast<uint8_t>((kSimple << 5) | info); }

  // Five exponent bits and ten fraction bits: 0x3C00 has exponent 15 and fraction 0, so 1024 *
  // 2^-10 = 1. Exponent 0 has no implied leading bit, and 31 means infinity or NaN. The sign comes
  // last, which keeps negative zero.
  static double HalfToDouble(uint16_t h) {
    int exp = (h >> 10) & 0x1F;
    int mant = h & 0x3FF;
    double v = exp == 0    ? std::ldexp(mant, -24)
               : exp != 31 ? std::ldexp(mant + 1024, exp - 25)
                           : (mant == 0 ? INFINITY : NAN);
    return (h & 0x8000) ? -v : v;
  }

  Value Tagged(uint64_t tag, size_t depth, size_t at) {
    // A tag counts as a level, which also bounds a chain of tags that directly contain one
    // another.
    Enter(depth, at);
    size_t inner_at = pos_;
    switch (tag) {
      case cbor_tag::kLargeInt:
      case cbor_tag::kDateTime: {
        Value inner = ReadValue(depth + 1);
        // ReadValue picks either kind by magnitude, so both must be accepted here.
        if (inner.Kind() != ValueKind::kInteger && inner.Kind() != ValueKind::kLargeInt)
          Fail("tag " + std::to_string(tag) + " needs an integer", inner_at);
        return tag == cbor_tag::kLargeInt ? Value::LargeInt(inner.AsLargeInt())
                                          : Value::DateTime(inner.AsLargeInt());
      }
      case cbor_tag::kWideString: {
        std::string_view b = StringOf(kBytes, inner_at);
        if (b.size() % 2) Fail("wide string of odd byte length", inner_at);
        std::u16string w(b.size() / 2, u'\0');
        // The casts to uint8_t matter where char is signed: a low byte such as E9 would otherwise
        // extend its sign over the high byte.
        for (size_t i = 0; i < w.size(); ++i)
          w[i] = static_cast<char16_t>(static_cast<uint8_t>(b[2 * i]) |
                                       (static_cast<uint8_t>(b[2 * i + 1]) << 8));
        return Value::WideString(std::move(w));
      }
      case cbor_tag::kByteStream:
        return Value::ByteStream(std::string(StringOf(kBytes, inner_at)));
      case cbor_tag::kException:
        return Value::Exception(std::string(StringOf(kTextString, inner_at)));
      case cbor_tag::kDataSet: {
        uint8_t initial = Next();
        if ((initial >> 5) != kArray) Fail("data set is not an array of rows", inner_at);
        uint64_t rows = Argument(initial & 0x1F, inner_at);
        // Called only for its check; the result is not needed.
        CountFor(rows, 1, inner_at);
        Value v;
        DataSet& d = v.NewDataSet();
        for (uint64_t i = 0; i < rows; ++i) {
          // Rows are read here and not through ReadValue, so they have to be counted and checked
          // for depth by hand.
          if (++items_ > limits_.max_items) Fail("too many items");
          size_t row_at;
          uint64_t n = MapHead(row_at);
          Enter(depth + 1, row_at);
          Fields(d.Append(), n, depth + 2, row_at);
        }
        d.First();
        return v;
      }
      case cbor_tag::kFunction:
        return Value::FromFunction(Function(depth + 1, inner_at));
      default:
        Fail("unknown tag " + std::to_string(tag), at);
    }
  }

  // Reads the content of a tag that allows just one string type. It bypasses ReadValue, so the
  // string does not count as a further item.
  std::string_view StringOf(uint8_t major, size_t at) {
    uint8_t initial = Next();
    if ((initial >> 5) != major)
      Fail(major == kBytes ? "expected a byte string" : "expected a text string", at);
    return Take(Argument(initial & 0x1F, at), at);
  }

  std::string_view in_;
  const UnpackLimits& limits_;
  size_t pos_ = 0;
  size_t items_ = 0;
};

}  // namespace

size_t PackedSize(const Value& v) {
  // Must count, byte for byte, what Writer::WriteValue writes for the same kind.
  switch (v.Kind()) {
    case ValueKind::kNull:
    case ValueKind::kBoolean:
      return 1;
    case ValueKind::kInteger:
      return IntSize(v.AsInteger());
    case ValueKind::kLargeInt:
      return HeadSize(cbor_tag::kLargeInt) + IntSize(v.AsLargeInt());
    case ValueKind::kDateTime:
      return HeadSize(cbor_tag::kDateTime) + IntSize(v.AsDateTime());
    case ValueKind::kFloat:
      return 9;
    case ValueKind::kString:
    case ValueKind::kText:
      return StringSize(v.Bytes().size());
    case ValueKind::kWideString:
      return HeadSize(cbor_tag::kWideString) + StringSize(v.WideChars().size() * 2);
    case ValueKind::kByteStream:
      return HeadSize(cbor_tag::kByteStream) + StringSize(v.Bytes().size());
    case ValueKind::kException:
      return HeadSize(cbor_tag::kException) + StringSize(v.Bytes().size());
    case ValueKind::kRecord:
      return FieldsSize(v.AsRecord());
    case ValueKind::kArray: {
      const Array& a = v.AsArray();
      size_t n = HeadSize(a.Count());
      for (const Value& item : a.Items()) n += PackedSize(item);
      return n;
    }
    case ValueKind::kDataSet: {
      const DataSet& d = v.AsDataSet();
      size_t n = HeadSize(cbor_tag::kDataSet) + HeadSize(d.RowCount());
      for (size_t i = 0; i < d.RowCount(); ++i) n += FieldsSize(d.Row(i));
      return n;
    }
    case ValueKind::kFunction:
      return PackedSize(v.AsFunction());
  }
  return 0;
}

size_t PackedSize(const Record& r) {
  return FieldsSize(r);
}

size_t PackedSize(const FunctionCall& f) {
  return HeadSize(cbor_tag::kFunction) + 1 + StringSize(f.FunctionName().size()) + FieldsSize(f);
}

void PackInto(const Value& v, std::string& out) {
  AppendPacked(v, out);
}
void PackInto(const Record& r, std::string& out) {
  AppendPacked(r, out);
}
void PackInto(const FunctionCall& f, std::string& out) {
  AppendPacked(f, out);
}

std::string Pack(const Value& v) {
  std::string out;
  PackInto(v, out);
  return out;
}
std::string Pack(const Record& r) {
  std::string out;
  PackInto(r, out);
  return out;
}
std::string Pack(const FunctionCall& f) {
  std::string out;
  PackInto(f, out);
  return out;
}

Value Unpack(std::string_view bytes, const UnpackLimits& limits) {
  Reader r(bytes, limits);
  Value v = r.ReadValue(0);
  r.ExpectEnd();
  return v;
}

Record UnpackRecord(std::string_view bytes, const UnpackLimits& limits) {
  Value v = Unpack(bytes, limits);
  // A function call passes as a record: its parameters are moved out through the Record base, and
  // its name is dropped.
  if (v.Kind() == ValueKind::kFunction) return std::move(static_cast<Record&>(v.AsFunction()));
  if (v.Kind() != ValueKind::kRecord)
    throw PackedValueError(std::string("Invalid packed value: expected a record, found ") +
                           ValueKindName(v.Kind()));
  return std::move(v.AsRecord());
}

FunctionCall UnpackFunction(std::string_view bytes, const UnpackLimits& limits) {
  Value v = Unpack(bytes, limits);
  // The reverse does not hold: a plain record has no function name and is refused.
  if (v.Kind() != ValueKind::kFunction)
    throw PackedValueError(std::string("Invalid packed value: expected a function call, found ") +
                           ValueKindName(v.Kind()));
  return std::move(v.AsFunction());
}

}  // namespace konvero::pack
