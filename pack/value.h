// Values carried by every remote call, message and payload: simple values,
// records, arrays, data sets and function calls, wrapped by Value.
//
// Values are move-only: handing a value over moves it, and a deliberate deep
// copy is spelled `Copy()`. A value that many receivers share is held as a
// SharedValue (immutable, reference counted), never copied per receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace konvero::pack {

class Record;
class Array;
class DataSet;
class FunctionCall;

// The kinds a value can hold. The order is the variant's index order below.
enum class ValueKind : uint8_t {
  kNull,
  kBoolean,
  kInteger,     // 32-bit signed
  kLargeInt,    // 64-bit signed
  kFloat,       // IEEE double
  kDateTime,    // milliseconds since 1970-01-01 00:00 UTC
  kString,      // 8-bit byte string (characters of the system code page, or binary)
  kWideString,  // 16-bit code units
  kText,        // Unicode text, held as UTF-8
  kByteStream,  // raw bytes written by a stream writer
  kException,   // an exception value carrying a message
  kRecord,
  kArray,
  kDataSet,
  kFunction,
};

const char* ValueKindName(ValueKind kind);

// Raised when a value is read as a kind it cannot be converted to.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  // Factories for simple values.
  static Value Null() { return {}; }
  static Value Boolean(bool v);
  static Value Integer(int32_t v);
  static Value LargeInt(int64_t v);
  static Value Float(double v);
  static Value DateTime(int64_t millis_since_epoch);
  static Value String(std::string bytes);
  static Value WideString(std::u16string units);
  static Value Text(std::string utf8);
  static Value ByteStream(std::string bytes);
  static Value Exception(std::string message);
  static Value FromRecord(Record record);
  static Value FromArray(Array array);
  static Value FromDataSet(DataSet data_set);
  static Value FromFunction(FunctionCall function);
  // A read-only reference to an immutable value shared with other holders:
  // it reads, packs and compares as the value itself, costs no copy, and
  // refuses to be changed.
  static Value Shared(std::shared_ptr<const Value> value);

  ValueKind Kind() const {
    return IsShared() ? SharedTarget().Kind() : static_cast<ValueKind>(data_.index());
  }
  bool IsShared() const { return data_.index() == kSharedIndex; }
  bool IsNull() const { return Kind() == ValueKind::kNull; }
  bool IsSimple() const { return Kind() < ValueKind::kRecord; }
  bool IsType(ValueKind k) const { return Kind() == k; }

  // Simple reads. Each converts where the conversion is meaningful (an
  // integer as text, a numeric text as integer, ...), reads null as the
  // kind's empty value, and raises ValueError otherwise.
  bool AsBoolean() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  int64_t AsDateTime() const;
  std::string AsString() const;  // 8-bit form: text as UTF-8 bytes
  std::u16string AsWideString() const;
  std::string AsText() const;              // UTF-8 form
  const std::string& AsException() const;  // the message; ValueError if not an exception

  // Direct access to the bytes of a String, Text, ByteStream or Exception
  // without a copy. ValueError for other kinds.
  const std::string& Bytes() const;
  std::string& Bytes();
  // The code units of a WideString without a copy; ValueError for other kinds.
  const std::u16string& WideChars() const;

  // Structured access; ValueError when the value holds another kind.
  Record& AsRecord();
  const Record& AsRecord() const;
  Array& AsArray();
  const Array& AsArray() const;
  DataSet& AsDataSet();
  const DataSet& AsDataSet() const;
  FunctionCall& AsFunction();
  const FunctionCall& AsFunction() const;

  // Turn this value into an empty structure of the kind and return it.
  Record& NewRecord();
  Array& NewArray();
  DataSet& NewDataSet();
  FunctionCall& NewFunction(std::string function_name);

  void Clear() { data_ = std::monostate{}; }

  // Deep copy.
  Value Copy() const;

  // Equality of kind and content; structures compare field by field.
  bool Equals(const Value& other) const;

 private:
  using Data = std::variant<std::monostate,                 // Null
                            bool,                           // Boolean
                            int32_t,                        // Integer
                            int64_t,                        // LargeInt
                            double,                         // Float
                            int64_t,                        // DateTime
                            std::string,                    // String
                            std::u16string,                 // WideString
                            std::string,                    // Text
                            std::string,                    // ByteStream
                            std::string,                    // Exception
                            std::unique_ptr<Record>,        // Record
                            std::unique_ptr<Array>,         // Array
                            std::unique_ptr<DataSet>,       // DataSet
                            std::unique_ptr<FunctionCall>,  // Function
                            std::shared_ptr<const Value>>;  // a shared reference
  static constexpr size_t kSharedIndex = 15;
  const Value& SharedTarget() const { return *std::get<kSharedIndex>(data_); }

  template <ValueKind K, class... Args>
  static Value Make(Args&&... args) {
    Value v;
    v.data_.emplace<static_cast<size_t>(K)>(std::forward<Args>(args)...);
    return v;
  }
  [[noreturn]] void WrongKind(const char* wanted) const;

  Data data_;
};

// One immutable value shared among many receivers without copies.
using SharedValue = std::shared_ptr<const Value>;
inline SharedValue Share(Value&& v) {
  return std::make_shared<const Value>(std::move(v));
}

// Named fields, names compared without regard to ASCII letter case, kept in
// the order in which they were first added.
class Record {
 public:
  struct NamedField {
    std::string name;  // as first added
    Value value;
  };

  Record() = default;
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  virtual ~Record() = default;

  size_t Count() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::span<const NamedField> Fields() const { return fields_; }
  const std::string& FieldName(size_t i) const { return fields_.at(i).name; }
  const Value& FieldValue(size_t i) const { return fields_.at(i).value; }

  // Lookup; nullptr (or a null value) when the field does not exist.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  const Value& operator[](std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  bool IsNull(std::string_view name) const { return operator[](name).IsNull(); }
  ValueKind KindOf(std::string_view name) const { return operator[](name).Kind(); }

  // The field, created as null at the end when missing.
  Value& Field(std::string_view name);
  // Replace (or add) a field's value; keeps the field's first position.
  Value& Set(std::string_view name, Value value);
  // Add a new field at the end; false (and nothing changed) when the name exists.
  bool Add(std::string_view name, Value value);
  // Take a field out of the record, moving its value without a copy.
  Value Extract(std::string_view name);
  bool Remove(std::string_view name);
  void Clear();
  void Reserve(size_t n) { fields_.reserve(n); }

  // Reads with the defaults of a missing or null field: false, 0, "".
  bool AsBoolean(std::string_view name) const { return operator[](name).AsBoolean(); }
  int32_t AsInteger(std::string_view name) const { return operator[](name).AsInteger(); }
  int64_t AsLargeInt(std::string_view name) const { return operator[](name).AsLargeInt(); }
  double AsFloat(std::string_view name) const { return operator[](name).AsFloat(); }
  std::string AsString(std::string_view name) const { return operator[](name).AsString(); }
  std::u16string AsWideString(std::string_view name) const { return operator[](name).AsWideString(); }
  std::string AsText(std::string_view name) const { return operator[](name).AsText(); }

  // Shorthand setters.
  void SetBoolean(std::string_view name, bool v) { Set(name, Value::Boolean(v)); }
  void SetInteger(std::string_view name, int32_t v) { Set(name, Value::Integer(v)); }
  void SetLargeInt(std::string_view name, int64_t v) { Set(name, Value::LargeInt(v)); }
  void SetString(std::string_view name, std::string v) { Set(name, Value::String(std::move(v))); }
  void SetText(std::string_view name, std::string v) { Set(name, Value::Text(std::move(v))); }
  void SetWideString(std::string_view name, std::u16string v) { Set(name, Value::WideString(std::move(v))); }
  void SetByteStream(std::string_view name, std::string v) { Set(name, Value::ByteStream(std::move(v))); }
  Record& NewRecord(std::string_view name) { return Field(name).NewRecord(); }
  Array& NewArray(std::string_view name) { return Field(name).NewArray(); }
  DataSet& NewDataSet(std::string_view name) { return Field(name).NewDataSet(); }
  FunctionCall& NewFunction(std::string_view name, std::string function_name) {
    return Field(name).NewFunction(std::move(function_name));
  }

  Record Copy() const;
  bool Equals(const Record& other) const;

 protected:
  void CopyFieldsFrom(const Record& other);

 private:
  // Above this many fields lookups go through a hash index of upper-cased names.
  static constexpr size_t kIndexedFrom = 16;

  ptrdiff_t IndexOf(std::string_view name) const;
  void IndexField(size_t i) const;

  std::vector<NamedField> fields_;
  mutable std::unordered_map<std::string, size_t> index_;  // upper-cased name -> position
};

// A function call: a function name plus named parameters (record semantics).
class FunctionCall : public Record {
 public:
  FunctionCall() = default;
  explicit FunctionCall(std::string function_name) : function_name_(std::move(function_name)) {}

  const std::string& FunctionName() const { return function_name_; }
  void SetFunctionName(std::string name) { function_name_ = std::move(name); }

  FunctionCall Copy() const;
  bool equals(const FunctionCall& other) const;

 private:
  std::string function_name_;
};

class Array {
 public:
  Array() = default;
  Array(Array&&) noexcept = default;
  Array& operator=(Array&&) noexcept = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  size_t Count() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Value& operator[](size_t i) const;  // null past the end
  Value& At(size_t i);                      // grows the array with nulls up to i
  Value& Append(Value v);
  Value Extract(size_t i);  // leaves null in place
  void Reserve(size_t n) { items_.reserve(n); }
  void Clear() { items_.clear(); }
  std::span<const Value> Items() const { return items_; }

  Array Copy() const;
  bool Equals(const Array& other) const;

 private:
  std::vector<Value> items_;
};

// Rows of named fields with a current row.
class DataSet {
 public:
  DataSet() = default;
  DataSet(DataSet&&) noexcept = default;
  DataSet& operator=(DataSet&&) noexcept = default;
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  size_t RowCount() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Appends an empty row and makes it current.
  Record& Append();
  void First() { row_ = 0; }
  void Next() {
    if (row_ < rows_.size()) ++row_;
  }
  bool Eof() const { return row_ >= rows_.size(); }
  size_t Row() const { return row_; }
  void SetRow(size_t row) { row_ = row; }
  // The current row; ValueError at the end.
  Record& Current();
  const Record& Current() const;
  const Record& Row(size_t i) const { return rows_.at(i); }
  Record& Row(size_t i) { return rows_.at(i); }

  DataSet Copy() const;
  bool Equals(const DataSet& other) const;  // rows and fields; not the position

 private:
  std::vector<Record> rows_;
  size_t row_ = 0;
};

// ASCII upper-casing of a field name, the key of case-insensitive lookups.
std::string UpperName(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

// Conversions between the string kinds.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
bool IsValidUtf8(std::string_view s);

}  // namespace konvero::pack
