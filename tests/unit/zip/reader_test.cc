/*
 * Exercises the ZIP reader against archives built in memory, and, at the end, against real files
 * in a temporary directory. A typical test describes entries, lets BuildZip turn them into bytes
 * and a ZipLayout of offsets, may damage those bytes, and then goes through Open, NextEntry,
 * OpenEntry and Read. ReadEntry collects the data of one entry, while FirstError walks a whole
 * archive and reduces the outcome to one string whose prefix names the stage that failed. The
 * tables of damage rest on that string, so they check both the message and how early the fault is
 * told. The fixture tests at the end cover OpenRandomAccessFile and its ReadAt.
 */
#include "zip/reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "zip/test_writer.h"

namespace morvena {
namespace {

using ziptest::BuildZip;
using ziptest::DeflatedEntry;
using ziptest::DirectoryEntry;
using ziptest::StoredEntry;
using ziptest::TestEntry;
using ziptest::ZipLayout;
using ziptest::ZipOptions;

// Data that deflate cannot shrink much, so that large entries also need many
// raw reads.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat after very short
    // periods, which deflate could exploit.
    c = char(x >> 24);
  }
  return s;
}

// Overwrites four bytes in place, lowest byte first as ZIP stores its numbers: 31 becomes 1f 00 00
// 00. The string is not grown, so offset + 3 must lie inside it.
void Put32At(std::string* bytes, uint64_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = char(v >> (8 * i));
}

// Reads until Read returns 0, which marks the end of the entry. An error on the way drops what was
// gathered so far, so a caller gets the whole data or the error, not a part.
Result<std::string> ReadEntry(ZipReader& reader, const ZipEntry& entry) {
  Result<std::unique_ptr<ZipEntryStream>> stream = reader.OpenEntry(entry);
  if (!stream) return std::unexpected(stream.error());
  std::string out;
  char buf[1000];  // Small, so entries take many reads.
  while (true) {
    Result<size_t> n = (*stream)->Read(buf, sizeof(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Everything a reader does with an archive, to the first failure: "" when
// all entries read well, else the stage and the message.
std::string FirstError(std::string bytes) {
  // The bytes are moved into the file; since FirstError takes them by value, a caller's string
  // stays usable for further cases.
  Result<std::unique_ptr<ZipReader>> reader =
      ZipReader::Open(MemoryFile(std::move(bytes)));
  if (!reader) return "open: " + reader.error().message;
  ZipEntry entry;
  while (true) {
    Result<bool> more = (*reader)->NextEntry(&entry);
    if (!more) return "next: " + more.error().message;
    if (!*more) return "";
    Result<std::unique_ptr<ZipEntryStream>> stream =
        (*reader)->OpenEntry(entry);
    if (!stream) return "open entry: " + stream.error().message;
    // The data itself is thrown away here. Reading on until 0 or an error still matters, since a
    // checksum error comes only after the last data has been handed out.
    char buf[1000];
    while (true) {
      Result<size_t> n = (*stream)->Read(buf, sizeof(buf));
      if (!n) return "read: " + n.error().message;
      if (*n == 0) break;
    }
  }
}

TEST(ZipReaderTest, ReadsEntriesAndDataInDirectoryOrder) {
  const std::string big = Noise(700 * 1024);  // Beyond one raw buffer.
  // The last name holds a byte that is not valid UTF-8 and a backslash. Both must come back
  // unchanged, as the names are compared byte for byte below.
  std::vector<TestEntry> entries = {
      DirectoryEntry("pkg/"),
      StoredEntry("pkg/a.txt", "hello"),
      DeflatedEntry("pkg/big.bin", big),
      StoredEntry("pkg/big.raw", big),
      DeflatedEntry("pkg/empty", ""),
      StoredEntry("pkg/\xff\\odd name", "x"),
  };
  // Creator, attributes and flags are set by hand here and compared below with what NextEntry
  // reports.
  entries[1].creator = 0;
  entries[1].external_attributes = 0x20;
  entries[1].flags = 0x800;
  ZipOptions options;
  // The comment length is a 16-bit field, so the 22-byte end record can begin as far as 65535 + 22
  // = 65557 bytes before the end of the file. The reader has to search back that far to find it.
  options.comment = std::string(0xffff, 'c');  // The longest there can be.
  ZipLayout layout;
  Result<std::unique_ptr<ZipReader>> reader =
      ZipReader::Open(MemoryFile(BuildZip(entries, options, &layout)));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ((*reader)->entry_count(), entries.size());

  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    ZipEntry entry;
    Result<bool> more = (*reader)->NextEntry(&entry);
    ASSERT_TRUE(more) << more.error().message;
    ASSERT_TRUE(*more);
    EXPECT_EQ(entry.name, entries[i].name);
    EXPECT_EQ(entry.creator, entries[i].creator);
    EXPECT_EQ(entry.external_attributes, entries[i].external_attributes);
    EXPECT_EQ(entry.flags, entries[i].flags);
    EXPECT_EQ(entry.method, entries[i].method);
    EXPECT_EQ(entry.crc32, ziptest::Crc32Of(entries[i].data));
    EXPECT_EQ(entry.uncompressed_size, entries[i].data.size());
    EXPECT_EQ(entry.local_header_offset, layout.local_header_offsets[i]);
    Result<std::string> data = ReadEntry(**reader, entry);
    ASSERT_TRUE(data) << data.error().message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 700 KiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(*data == entries[i].data);
  }
  ZipEntry entry;
  // Asking twice shows that the end is a lasting state: NextEntry keeps returning false rather
  // than an error or a first entry again.
  for (int i = 0; i < 2; ++i) {
    Result<bool> more = (*reader)->NextEntry(&entry);
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
}

TEST(ZipReaderTest, EmptyArchiveHasNoEntries) {
  Result<std::unique_ptr<ZipReader>> reader =
      ZipReader::Open(MemoryFile(BuildZip({})));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ((*reader)->entry_count(), 0u);
  ZipEntry entry;
  Result<bool> more = (*reader)->NextEntry(&entry);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
}

// One row of a damage table. Faults that can be described go into the entries' own fields; those
// that need an edit of finished bytes go into damage.
struct ErrorCase {
  const char* what;
  std::vector<TestEntry> entries;
  // Runs after the archive is built, because the offsets in the layout are known only then. A
  // nullptr leaves it empty and the bytes as built.
  std::function<void(std::string*, const ZipLayout&)> damage;
  std::string want;  // Stage and message as FirstError gives them.
};

// Builds, damages and reads each case in turn. EXPECT rather than ASSERT lets the remaining cases
// run after a failure, and the trace names the case that failed.
void RunErrorCases(const std::vector<ErrorCase>& cases,
                   const ZipOptions& options = {}) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZipLayout layout;
    std::string bytes = BuildZip(c.entries, options, &layout);
    if (c.damage) c.damage(&bytes, layout);
    EXPECT_EQ(FirstError(bytes), c.want);
  }
}

// The faults here leave the central directory readable, so Open and NextEntry succeed and the
// error must come from OpenEntry (local header, method) or from Read (sizes, checksum, deflate
// stream). A case that starts to fail at another stage is a change in behaviour even if the
// message stays the same.
TEST(ZipReaderTest, ReportsDamagedEntriesAtTheirStage) {
  const std::string text = "the quick brown fox jumps over the lazy dog\n";
  // Takes the entry by value and returns the changed copy, which lets a case alter one field
  // inside an initializer list.
  auto with = [](TestEntry e, auto change) {
    change(e);
    return e;
  };
  // Kept for its length: a case below records 3 bytes less than this, so the deflate stream breaks
  // off before its end.
  const std::string deflated = ziptest::RawDeflate(text);
  // The offsets in the deflate messages count compressed bytes consumed. A first byte of 07 sets
  // the final bit and block type 3, which deflate does not define, hence offset 1. In the later
  // case the stored block takes 1 byte of header, 2 + 2 of length and its complement, and 2 of
  // data, so the bad header is the 8th byte, hence offset 8.
  std::vector<ErrorCase> cases = {
      {"valid stored and deflated",
       {StoredEntry("a", text), DeflatedEntry("b", text)},
       nullptr,
       ""},
      {"bad local header signature",
       {StoredEntry("a", text)},
       [](std::string* b, const ZipLayout& l) {
         (*b)[l.local_header_offsets[0]] = 'X';
       },
       "open entry: zip: not a valid zip file"},
      {"local header offset into the middle of the data",
       {StoredEntry("a", text)},
       [](std::string* b, const ZipLayout& l) {
         // The local header offset is at byte 42 of a central header. The value 31 is the 30 fixed
         // bytes of a local header plus the one-byte name, so it lands on text where a signature
         // should be.
         Put32At(b, l.central_header_offsets[0] + 42, 31);
       },
       "open entry: zip: not a valid zip file"},
      {"unsupported method",
       {with(StoredEntry("a", text), [](TestEntry& e) { e.method = 12; })},
       nullptr,
       "open entry: zip: unsupported compression algorithm"},
      {"bad local signature is told before the method",
       {with(StoredEntry("a", text), [](TestEntry& e) { e.method = 12; })},
       [](std::string* b, const ZipLayout& l) {
         (*b)[l.local_header_offsets[0]] = 'X';
       },
       "open entry: zip: not a valid zip file"},
      {"stored data longer than recorded",
       {with(StoredEntry("a", text),
             [&](TestEntry& e) { e.uncompressed_size = text.size() - 1; })},
       nullptr,
       "read: zip: not a valid zip file"},
      {"deflated data longer than recorded",
       {with(DeflatedEntry("a", text),
             [&](TestEntry& e) { e.uncompressed_size = text.size() - 1; })},
       nullptr,
       "read: zip: not a valid zip file"},
      {"stored data shorter than recorded",
       {with(StoredEntry("a", text),
             [&](TestEntry& e) { e.uncompressed_size = text.size() + 1; })},
       nullptr,
       "read: unexpected EOF"},
      {"deflated data shorter than recorded",
       {with(DeflatedEntry("a", text),
             [&](TestEntry& e) { e.uncompressed_size = text.size() + 1; })},
       nullptr,
       "read: unexpected EOF"},
      {"compressed data ends mid-stream",
       {with(DeflatedEntry("a", text),
             [&](TestEntry& e) { e.compressed_size = deflated.size() - 3; })},
       nullptr,
       "read: unexpected EOF"},
      {"compressed size runs past the file",
       {with(StoredEntry("a", text),
             [](TestEntry& e) {
               // Both sizes are raised together so that they agree for a stored entry. Nothing is
               // wrong until the file runs out, so the error belongs to Read and not to OpenEntry.
               e.compressed_size = 1u << 30;
               e.uncompressed_size = 1u << 30;
             })},
       nullptr,
       "read: unexpected EOF"},
      {"stored CRC mismatch",
       {with(StoredEntry("a", text), [](TestEntry& e) { e.crc32 = 1; })},
       nullptr,
       "read: zip: checksum error"},
      {"deflated CRC mismatch",
       {with(DeflatedEntry("a", text), [](TestEntry& e) { e.crc32 = 1; })},
       nullptr,
       "read: zip: checksum error"},
      {"CRC 0 without a descriptor is not checked",
       {with(DeflatedEntry("a", text), [](TestEntry& e) { e.crc32 = 0; })},
       nullptr,
       ""},
      {"CRC 0 with a descriptor is checked",
       {with(DeflatedEntry("a", text),
             [](TestEntry& e) {
               // A recorded CRC of 0 alone passes, as the case before shows. With a descriptor
               // present the same 0 must lead to a checksum error.
               e.crc32 = 0;
               e.data_descriptor = true;
             })},
       nullptr,
       "read: zip: checksum error"},
      {"descriptor CRC differs from the directory's",
       {with(DeflatedEntry("a", text),
             [](TestEntry& e) {
               // The directory's CRC is left correct here, so only a reader that also looks at the
               // descriptor behind the data can notice the 7.
               e.data_descriptor = true;
               e.descriptor_crc32 = 7;
             })},
       nullptr,
       "read: zip: checksum error"},
      {"descriptor without signature, CRC differs",
       {with(StoredEntry("a", text),
             [](TestEntry& e) {
               e.data_descriptor = true;
               // The descriptor's signature is optional in ZIP. Without it the CRC comes first, so
               // the reader must tell the two forms apart to find the 7.
               e.descriptor_signature = false;
               e.descriptor_crc32 = 7;
             })},
       nullptr,
       "read: zip: checksum error"},
      {"descriptor cut off by the end of the file",
       {with(StoredEntry("a", text),
             [&](TestEntry& e) {
               // The text has 44 bytes, so the size below is 44 + 16 + 47 + 22 - 2 = 127. That
               // leaves 2 bytes for a descriptor, which needs at least 12 even without its
               // signature.
               e.data_descriptor = true;
               // The data then runs to 2 bytes before the end of the file:
               // past the descriptor, central header (47) and end record.
               e.compressed_size = text.size() + 16 + 47 + 22 - 2;
               // Keeping both sizes equal lets the data read to its recorded length, so what fails
               // is the descriptor and not a size mismatch.
               e.uncompressed_size = e.compressed_size;
             })},
       nullptr,
       "read: unexpected EOF"},
      {"corrupt deflate data",
       {with(DeflatedEntry("a", text),
             [](TestEntry& e) { e.raw_data = std::string("\x07xyz", 4); })},
       nullptr,
       "read: zip: corrupt deflate data (invalid block type) before offset 1 "
       "of the compressed data"},
      {"corrupt deflate data later in the stream",
       {with(DeflatedEntry("a", text),
             [](TestEntry& e) {
               // A stored block of 2 bytes, then a bad block type.
               e.raw_data = std::string("\x00\x02\x00\xfd\xffhi\x07zzz", 12);
             })},
       nullptr,
       "read: zip: corrupt deflate data (invalid block type) before offset 8 "
       "of the compressed data"},
  };
  RunErrorCases(cases);
}

// The inputs cover an empty file, one shorter than the 22-byte end record, one of exactly that
// length with no signature, a long run of the signature's first letter, and a real archive whose
// end record lacks its last byte.
TEST(ZipReaderTest, RejectsWhatIsNoArchive) {
  const std::string archive = BuildZip({StoredEntry("a", "x")});
  const std::string cases[] = {
      "",
      "hello",
      std::string(22, '\0'),
      std::string(100000, 'P'),
      archive.substr(0, archive.size() - 1),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(FirstError(bytes), "open: zip: not a valid zip file");
  }
}

// Each of these faults must be told by Open, before NextEntry has been called once, which means
// Open has to walk the whole directory. Entries are counted from 1 in the messages, so index 1 in
// the layout is "entry 2".
TEST(ZipReaderTest, RejectsDamagedCentralDirectories) {
  const std::vector<TestEntry> two = {StoredEntry("a", "1"),
                                      StoredEntry("b", "2")};
  // Starts from default options and applies one change, so each row shows just the field it
  // distorts.
  auto options = [](auto change) {
    ZipOptions o;
    change(o);
    return o;
  };
  // Differs from ErrorCase in carrying its own options, since many faults here lie in the end
  // record and not in an entry.
  struct Case {
    const char* what;
    ZipOptions options;
    std::vector<TestEntry> entries;
    std::function<void(std::string*, const ZipLayout&)> damage;
    std::string want;
  };
  TestEntry bad_extra = StoredEntry("b", "2");
  // An extra record begins with a 2-byte id and a 2-byte length. This one claims 0x0010 = 16 bytes
  // of content but only 2 follow.
  bad_extra.central_extra = std::string("\x99\x99\x10\x00\x01\x02", 6);
  TestEntry short_zip64 = StoredEntry("b", "2");
  // The builder's own ZIP64 record is left out and replaced by one of 8 bytes. With both sizes and
  // the offset deferred to it, 24 bytes would be needed.
  short_zip64.omit_zip64_extra = true;
  short_zip64.central_extra =
      std::string("\x01\x00\x08\x00", 4) + std::string("\x01\0\0\0\0\0\0\0", 8);
  TestEntry no_zip64 = StoredEntry("b", "2");
  no_zip64.omit_zip64_extra = true;
  // Where the row about a directory cut short gives a size of 47 + 7, the 47 is the first header
  // (46 fixed bytes and a one-byte name) and the 7 breaks off inside the second. The row about the
  // name length writes to byte 28 of a central header, the low byte of that length.
  const std::vector<Case> cases = {
      {"count larger than the directory",
       options([](ZipOptions& o) { o.entry_count = 3; }), two, nullptr,
       "open: zip: damaged central directory: the end record counts 3 "
       "entries but the directory ends after 2"},
      {"a huge count", options([](ZipOptions& o) {
         // The classic end record has only 16 bits for the count, so a value like this needs the
         // ZIP64 one. It must end in the ordinary message about missing entries, without work or
         // memory in proportion to the count.
         o.zip64 = true;
         o.entry_count = uint64_t(1) << 62;
       }),
       two, nullptr,
       "open: zip: damaged central directory: the end record counts "
       "4611686018427387904 entries but the directory ends after 2"},
      {"count smaller than the directory",
       options([](ZipOptions& o) { o.entry_count = 1; }), two, nullptr,
       "open: zip: damaged central directory: more entries than the end "
       "record's count of 1"},
      {"directory offset past the file",
       options([](ZipOptions& o) { o.directory_offset = 1000; }), two, nullptr,
       "open: zip: not a valid zip file"},
      {"directory size past the end record",
       options([](ZipOptions& o) { o.directory_size = 1000; }), two, nullptr,
       "open: zip: not a valid zip file"},
      {"directory size cutting the last header short",
       options([](ZipOptions& o) { o.directory_size = 47 + 7; }), two, nullptr,
       "open: zip: damaged central directory: entry 2 runs past the end of "
       "the directory"},
      {"directory offset and size overflow", options([](ZipOptions& o) {
         // The sum of offset and size wraps: 2^64 - 11 + 20 leaves 9, which looks like a place
         // well inside the file. A plain check of offset + size against the file's size would let
         // it through.
         o.zip64 = true;
         o.directory_offset = ~uint64_t(0) - 10;
         o.directory_size = 20;
       }),
       two, nullptr, "open: zip: not a valid zip file"},
      {"directory offset inside a header",
       options([](ZipOptions& o) { o.directory_offset = 1; }), two, nullptr,
       "open: zip: damaged central directory: entry 1 does not begin with "
       "its signature"},
      {"bad header signature",
       {},
       two,
       [](std::string* b, const ZipLayout& l) {
         (*b)[l.central_header_offsets[1]] = 'X';
       },
       "open: zip: damaged central directory: entry 2 does not begin with "
       "its signature"},
      {"name length past the directory",
       {},
       two,
       [](std::string* b, const ZipLayout& l) {
         (*b)[l.central_header_offsets[1] + 28] = 100;
       },
       "open: zip: damaged central directory: entry 2 runs past the end of "
       "the directory"},
      {"extra field length past its record",
       {},
       {StoredEntry("a", "1"), bad_extra},
       nullptr,
       "open: zip: damaged central directory: entry 2 has an extra field "
       "running past its header"},
      {"ZIP64 extra missing",
       options([](ZipOptions& o) { o.zip64 = true; }),
       {StoredEntry("a", "1"), no_zip64},
       nullptr,
       "open: zip: damaged central directory: entry 2 lacks the ZIP64 size "
       "or offset it refers to"},
      {"ZIP64 extra too short for all three",
       options([](ZipOptions& o) { o.zip64 = true; }),
       {StoredEntry("a", "1"), short_zip64},
       nullptr,
       "open: zip: damaged central directory: entry 2 lacks the ZIP64 size "
       "or offset it refers to"},
      {"local header past the end of the file",
       {},
       two,
       [](std::string* b, const ZipLayout& l) {
         // The offset is checked against the file's size while the directory is read, so this
         // fails in Open. The offset of 31 used earlier lies within the file and is noticed only
         // by OpenEntry.
         Put32At(b, l.central_header_offsets[1] + 42, 0x7fffffff);
       },
       "open: zip: damaged central directory: entry 2 has its local header "
       "past the end of the file"},
      {"ZIP64 locator pointing nowhere",
       options([](ZipOptions& o) { o.zip64 = true; }), two,
       [](std::string* b, const ZipLayout& l) {
         // The ZIP64 locator is the 20 bytes just before the end record and keeps the offset of
         // the ZIP64 end record at its byte 8. This overwrites the low half of that 8-byte offset.
         // The next case steps back a further 56 bytes, the length of the ZIP64 end record, to
         // reach its signature.
         Put32At(b, l.end_record_offset - 20 + 8, 0x7fffffff);
       },
       "open: zip: not a valid zip file"},
      {"ZIP64 record without its signature",
       options([](ZipOptions& o) { o.zip64 = true; }), two,
       [](std::string* b, const ZipLayout& l) {
         (*b)[l.end_record_offset - 20 - 56] = 'X';
       },
       "open: zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipLayout layout;
    std::string bytes = BuildZip(c.entries, c.options, &layout);
    if (c.damage) c.damage(&bytes, layout);
    EXPECT_EQ(FirstError(bytes), c.want);
  }
}

// Reads the same entries in classic and ZIP64 form, so the reported sizes and offsets must not
// depend on which form stores them.
TEST(ZipReaderTest, ReadsZip64AndDataDescriptors) {
  const std::string text = Noise(5000);
  std::vector<TestEntry> entries = {
      StoredEntry("plain", text),
      DeflatedEntry("deflated", text),
      StoredEntry("stored+descriptor", text),
      DeflatedEntry("deflated+descriptor", text),
      DeflatedEntry("descriptor without signature", text),
      DirectoryEntry("dir/"),
  };
  // Entries 2 to 4 are the ones with "descriptor" in their names; inserting an entry above them
  // means changing these indices.
  for (size_t i = 2; i < 5; ++i) entries[i].data_descriptor = true;
  entries[4].descriptor_signature = false;

  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "classic");
    ZipOptions options;
    options.zip64 = zip64;
    options.comment = "release";
    ZipLayout layout;
    Result<std::unique_ptr<ZipReader>> reader =
        ZipReader::Open(MemoryFile(BuildZip(entries, options, &layout)));
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ((*reader)->entry_count(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].name);
      ZipEntry entry;
      Result<bool> more = (*reader)->NextEntry(&entry);
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(entry.name, entries[i].name);
      EXPECT_EQ(entry.uncompressed_size, entries[i].data.size());
      // A deflated entry is expected to have the size RawDeflate gives for the same text, and a
      // stored one the size of its data. The directory entry is not deflated, so it falls under
      // the second rule with 0.
      EXPECT_EQ(entry.compressed_size, entries[i].method == 8
                                           ? ziptest::RawDeflate(text).size()
                                           : entries[i].data.size());
      EXPECT_EQ(entry.local_header_offset, layout.local_header_offsets[i]);
      EXPECT_EQ(entry.HasDataDescriptor(), entries[i].data_descriptor);
      Result<std::string> data = ReadEntry(**reader, entry);
      ASSERT_TRUE(data) << data.error().message;
      EXPECT_TRUE(*data == entries[i].data);
    }
  }
}

// A ZIP64 record holds values only for the fields set to 0xffffffff, in a fixed order but with no
// gaps. The single value must therefore go to whichever field is saturated; a reader that used
// fixed positions would take it for the uncompressed size in both entries.
TEST(ZipReaderTest, Zip64ExtraHoldsOnlyTheSaturatedFields) {
  // Builds a record with id 1, length 8 and one little-endian 64-bit value.
  auto zip64_extra = [](uint64_t v) {
    std::string e("\x01\x00\x08\x00", 4);
    for (int i = 0; i < 8; ++i) e.push_back(char(v >> (8 * i)));
    return e;
  };
  const std::string text = "compressible compressible compressible";
  const uint64_t csize = ziptest::RawDeflate(text).size();
  TestEntry first = StoredEntry("offset only", "alpha");
  first.central_extra = zip64_extra(0);  // Its local header is at 0.
  TestEntry second = DeflatedEntry("compressed size only", text);
  // Marks just this field as deferred to the extra record; the uncompressed size stays a plain 38.
  second.compressed_size = 0xffffffff;
  second.central_extra = zip64_extra(csize);
  ZipLayout layout;
  std::string bytes = BuildZip({first, second}, {}, &layout);
  // The offset is saturated in the finished bytes, after the builder has written it. The real
  // value, 0, is then found only in the extra record.
  Put32At(&bytes, layout.central_header_offsets[0] + 42, 0xffffffff);

  Result<std::unique_ptr<ZipReader>> reader =
      ZipReader::Open(MemoryFile(bytes));
  ASSERT_TRUE(reader) << reader.error().message;
  ZipEntry entry;
  ASSERT_TRUE((*reader)->NextEntry(&entry).value_or(false));
  EXPECT_EQ(entry.local_header_offset, 0u);
  EXPECT_EQ(entry.uncompressed_size, 5u);
  // Reading the data proves the resolved offset as well as reporting it; "failed" stands in for an
  // error and matches neither text.
  EXPECT_EQ(ReadEntry(**reader, entry).value_or("failed"), "alpha");
  ASSERT_TRUE((*reader)->NextEntry(&entry).value_or(false));
  EXPECT_EQ(entry.compressed_size, csize);
  EXPECT_EQ(entry.uncompressed_size, text.size());
  EXPECT_EQ(ReadEntry(**reader, entry).value_or("failed"), text);
}

// In ZIP64 form a descriptor has sizes of 8 bytes instead of 4, so its length differs, and the CRC
// in it must still be found and compared.
TEST(ZipReaderTest, Zip64DescriptorCrcIsChecked) {
  TestEntry e = DeflatedEntry("a", "some text");
  e.data_descriptor = true;
  e.descriptor_crc32 = 5;
  ZipOptions options;
  options.zip64 = true;
  EXPECT_EQ(FirstError(BuildZip({e}, options)), "read: zip: checksum error");
}

// A name ending in a slash makes a directory whatever the attributes say. Otherwise the creator
// decides how they are read: 0, 11 and 14 go by the 0x10 bit, 3 and 19 by the Unix mode, while for
// 6 and 10 neither counts. A trailing backslash is not a slash.
TEST(ZipReaderTest, DirectoryFromNameOrCreatorAttributes) {
  struct Case {
    const char* name;
    uint8_t creator;
    uint32_t attributes;
    bool want;
  };
  // Unix modes sit in the upper 16 bits of the attributes. The leading octal digits give the file
  // type: 004 for a directory, 010 for a regular file, 012 for a symbolic link.
  const uint32_t unix_dir = 0040755u << 16;
  const uint32_t unix_file = 0100644u << 16;
  const uint32_t unix_link = 0120777u << 16;
  const Case cases[] = {
      {"d/", 3, unix_file, true},   {"d/", 10, 0, true},
      {"d", 0, 0x10, true},         {"d", 11, 0x10, true},
      {"d", 14, 0x10, true},        {"d", 0, 0x20, false},
      {"d", 3, unix_dir, true},     {"d", 19, unix_dir, true},
      {"d", 3, unix_file, false},   {"d", 3, unix_link, false},
      {"d", 3, 0x10, false},        {"d", 0, unix_dir, false},
      {"d", 10, 0x10, false},       {"d", 10, unix_dir, false},
      {"d", 6, 0x10, false},        {"d\\", 0, 0, false},
      {"d/x", 3, unix_file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " creator " + std::to_string(c.creator) +
                 " attributes " + std::to_string(c.attributes));
    TestEntry e = StoredEntry(c.name, "");
    e.creator = c.creator;
    e.external_attributes = c.attributes;
    Result<std::unique_ptr<ZipReader>> reader =
        ZipReader::Open(MemoryFile(BuildZip({e})));
    ASSERT_TRUE(reader) << reader.error().message;
    ZipEntry entry;
    Result<bool> more = (*reader)->NextEntry(&entry);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(entry.creator, c.creator);
    EXPECT_EQ(entry.IsDirectory(), c.want);
  }
}

// A small archive with one of everything the reader handles.
std::string SmallArchive(bool zip64) {
  std::vector<TestEntry> entries = {
      DirectoryEntry("p/"),
      StoredEntry("p/a", "alpha"),
      DeflatedEntry("p/b", std::string(300, 'b') + "end"),
      DeflatedEntry("p/c", "gamma gamma gamma"),
  };
  entries[3].data_descriptor = true;
  ZipOptions options;
  options.zip64 = zip64;
  // With a comment of one byte, cutting only the last byte leaves the end record whole but its
  // comment length past the file. That must count as damage too.
  options.comment = "c";
  return BuildZip(entries, options);
}

TEST(ZipReaderTest, EveryTruncationFailsWithoutCrashing) {
  for (bool zip64 : {false, true}) {
    const std::string archive = SmallArchive(zip64);
    // The intact archive has to read well first, or the failures below would prove nothing about
    // truncation.
    ASSERT_EQ(FirstError(archive), "");
    for (size_t n = 0; n < archive.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_NE(FirstError(archive.substr(0, n)), "");
    }
  }
}

TEST(ZipReaderTest, SurvivesEverySingleByteDamage) {
  // Many such changes go unnoticed (times, attributes); the point is that
  // none of them crashes, hangs or trips the sanitizers.
  for (bool zip64 : {false, true}) {
    const std::string archive = SmallArchive(zip64);
    for (size_t i = 0; i < archive.size(); ++i) {
      for (char value : {'\x00', '\x7f', '\xff'}) {
        std::string bytes = archive;
        // Either result is acceptable, so it is discarded. Where the byte already has this value,
        // the archive is simply read intact.
        bytes[i] = value;
        (void)FirstError(bytes);
      }
    }
  }
}

// A stream must remember how it ended: later calls give 0 again after a good end and the same
// error after a bad one.
TEST(ZipReaderTest, ReadsAfterTheEndOrAnErrorRepeatThemselves) {
  TestEntry good = StoredEntry("good", "data");
  TestEntry bad = DeflatedEntry("bad", "data");
  bad.crc32 = 9;
  Result<std::unique_ptr<ZipReader>> reader =
      ZipReader::Open(MemoryFile(BuildZip({good, bad})));
  ASSERT_TRUE(reader) << reader.error().message;
  char buf[100];

  ZipEntry entry;
  ASSERT_TRUE((*reader)->NextEntry(&entry).value_or(false));
  Result<std::unique_ptr<ZipEntryStream>> stream = (*reader)->OpenEntry(entry);
  ASSERT_TRUE(stream) << stream.error().message;
  // The fallback 99 keeps an error apart from both counts expected here, 4 and 0.
  EXPECT_EQ((*stream)->Read(buf, sizeof(buf)).value_or(99), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*stream)->Read(buf, sizeof(buf)).value_or(99), 0u);
  }

  ASSERT_TRUE((*reader)->NextEntry(&entry).value_or(false));
  // The right side runs first, so the new stream is opened while the old one still exists; the
  // assignment then destroys the old one.
  stream = (*reader)->OpenEntry(entry);
  ASSERT_TRUE(stream) << stream.error().message;
  // All data comes out before the checksum is judged.
  EXPECT_EQ((*stream)->Read(buf, sizeof(buf)).value_or(99), 4u);
  for (int i = 0; i < 3; ++i) {
    Result<size_t> n = (*stream)->Read(buf, sizeof(buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "zip: checksum error");
  }
}

// Gives each test a directory of its own, so tests running side by side do not share files.
class ZipFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zip_reader_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Only a.zip is removed, and rmdir works only on an empty directory. A test that writes a file
    // of another name has to delete it itself. Where a.zip was not written, the unlink fails
    // without effect.
    unlink((dir_ + "/a.zip").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ZipFileTest, OpensArchivesOnDisk) {
  const std::string path = dir_ + "/a.zip";
  ASSERT_TRUE(ziptest::WriteZipFile(path, SmallArchive(false)));
  Result<std::unique_ptr<RandomAccessFile>> file = OpenRandomAccessFile(path);
  ASSERT_TRUE(file) << file.error().message;
  // The reader takes over the file, so *file must not be used after this.
  Result<std::unique_ptr<ZipReader>> reader = ZipReader::Open(std::move(*file));
  ASSERT_TRUE(reader) << reader.error().message;
  ZipEntry entry;
  std::string names;
  // An error ends the loop just as the end does, but then names comes out short and the comparison
  // below fails.
  while ((*reader)->NextEntry(&entry).value_or(false)) {
    Result<std::string> data = ReadEntry(**reader, entry);
    ASSERT_TRUE(data) << data.error().message;
    names += entry.name + "=" + std::to_string(data->size()) + " ";
  }
  EXPECT_EQ(names, "p/=0 p/a=5 p/b=303 p/c=17 ");
}

// Reads of every size, in an order that hops between three regions of the
// file (more than the reader keeps windows of) and runs into its end, each
// give exactly the file's bytes.
TEST_F(ZipFileTest, ReadsGiveTheFilesBytesWhereverTheyFall) {
  std::string bytes(300 << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 131 * i alone repeats every 256 bytes, so a read misplaced by a multiple of 256 would look
    // right. Adding i / 977 shifts the pattern every 977 bytes and makes such mistakes visible.
    bytes[i] = char((i * 131 + i / 977) & 0xff);
  }
  const std::string path = dir_ + "/a.zip";
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
  }
  Result<std::unique_ptr<RandomAccessFile>> file = OpenRandomAccessFile(path);
  ASSERT_TRUE(file) << file.error().message;
  const uint64_t size = bytes.size();
  std::vector<char> buf(64 << 10);
  // Each region keeps its own moving position. The last one starts 70000 bytes before the end, so
  // it soon reaches it.
  uint64_t regions[] = {0, 131000, size - 70000};
  for (int step = 0; step < 300; ++step) {
    uint64_t& at = regions[step % 3];
    // 3 and 7 share no factor, so within 21 steps each region meets each size once.
    const size_t n =
        std::vector<size_t>{1, 30, 46, 4000, 16383, 16384, 60000}[step % 7];
    const Result<size_t> got = (*file)->ReadAt(at, buf.data(), n);
    ASSERT_TRUE(got) << got.error().message;
    // The test for at >= size comes first because size - at is unsigned and would wrap. The same
    // test below keeps substr from throwing when at is past the end.
    const size_t want = at >= size ? 0 : std::min<uint64_t>(n, size - at);
    ASSERT_EQ(*got, want) << "at " << at << ", " << n << " bytes";
    ASSERT_EQ(std::string(buf.data(), *got),
              at >= size ? "" : bytes.substr(at, want))
        << "at " << at << ", " << n << " bytes";
    // Moving by half the length and one makes the next read in a region overlap this one: after
    // 4000 bytes at 0 it starts at 2001. Positions up to 10 past the end are allowed, so that
    // reads there are tried and must return 0; beyond that the region starts over at 1.
    at = at + n / 2 + 1 > size + 10 ? 1 : at + n / 2 + 1;
  }
}

TEST_F(ZipFileTest, ReportsSystemErrors) {
  Result<std::unique_ptr<RandomAccessFile>> missing =
      OpenRandomAccessFile(dir_ + "/none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + dir_ + "/none.zip: no such file or directory");

  // Whether the directory is refused on opening or on the first read is left open, but the message
  // must be the same in both cases.
  Result<std::unique_ptr<RandomAccessFile>> dir = OpenRandomAccessFile(dir_);
  if (dir) {  // A directory opens; reading it is what fails.
    char c;
    Result<size_t> n = (*dir)->ReadAt(0, &c, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "read " + dir_ + ": is a directory");
  } else {
    EXPECT_EQ(dir.error().message, "read " + dir_ + ": is a directory");
  }
}

}  // namespace
}  // namespace morvena
