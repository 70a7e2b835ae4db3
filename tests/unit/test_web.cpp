// The web support objects: network storage folders and files with the path
// guard (escapes by "..", links and unsafe names), the upload parser on
// well-formed and hostile bodies, the upload limit, and the verification image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "automation/WebHostMemory.h"
#include "directory/ucUser.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"
#include "web/ucFileUp.h"
#include "web/ucNetStorage.h"
#include "web/ucVerifyCode.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::CatchError;

// Expected error texts, compared byte for byte with what(). kFolderDotDot is what comes back for
// any ".." component or a separator inside a plain name, even through BindFile; kFileDotDot only
// comes from DeleteFile.
const std::string kFolderDotDot = "文件夹路径不能含\"..\"";
const std::string kFileDotDot = "文件路径不能含\"..\"";
// kNoFolder and kNoFile cover paths that are truly absent and also ones refused for being links,
// the wrong kind of entry or unsafe names, so the guard never tells a caller which of these it
// met.
const std::string kNoFolder = "文件夹不存在";
const std::string kNoFile = "文件不存在";

// SetUp creates the account directory but not its NetStorage folder, so the first GetNSFolder call
// is the one expected to create the storage root.
class NetStorageTest : public test::StoreTest {
 protected:
  void SetUp() override {
    fs::create_directories(store.path(kAccount));
    user = MakeRef<TUser>();
    user->BindUser("bob@example.com");
  }
  // Maps a storage-relative path to its place on disk; with rel empty it is the NetStorage root
  // itself with no trailing slash, which is exactly what TruePath of "/" must equal.
  std::string Ns(const std::string& rel = "") const {
    return store.path(kAccount + "/NetStorage") + (rel.empty() ? "" : "/" + rel);
  }
  // Goes through the by-name scripting dispatch rather than a C++ member, so the tests exercise
  // the route pages use; a failed lookup throws out of Call before the cast.
  TRef<TNSFolder> Folder(const std::string& path) {
    TVariant v = Call(*user, "GetNSFolder", path);
    return RefCast<TNSFolder>(v.AsObject());
  }
  // Returns the message of the error raised while looking up the folder.
  std::string FolderError(const std::string& path) {
    return CatchError([&] { Folder(path); }).what();
  }

  const std::string kAccount = "Domains/example.com/Users/bob";
  TRef<TUser> user;
};

// The root must not exist until a folder is first requested; the lookup itself creates it.
TEST_F(NetStorageTest, RootIsCreatedOnFirstUseAndPathsMap) {
  ASSERT_FALSE(fs::exists(Ns()));
  auto root = Folder("/");
  EXPECT_TRUE(fs::is_directory(Ns()));
  EXPECT_EQ(GetProp(*root, "Path").AsString(), "/");
  EXPECT_EQ(GetProp(*root, "Name").AsString(), "");
  EXPECT_EQ(GetProp(*root, "ParentFolder").AsString(), "");
  EXPECT_EQ(GetProp(*root, "TruePath").AsString(), Ns());
  // Only the 0x10 bit is checked, so other attribute bits may vary by platform.
  EXPECT_EQ(GetProp(*root, "Attributes").AsInt() & 0x10, 0x10);

  fs::create_directories(Ns("docs/2005"));
  auto f = Folder("/docs/2005");
  EXPECT_EQ(GetProp(*f, "TruePath").AsString(), Ns("docs/2005"));
  EXPECT_EQ(GetProp(*f, "Name").AsString(), "2005");
  // For a nested folder ParentFolder is expected in backslash form, "\docs\2005", while Path keeps
  // forward slashes.
  EXPECT_EQ(GetProp(*f, "ParentFolder").AsString(), "\\docs\\2005");
  EXPECT_EQ(GetProp(*f, "Path").AsString(), "/docs/2005");
  // Names resolve without regard to case; the object keeps the names on disk.
  EXPECT_EQ(GetProp(*Folder("/DOCS/2005"), "Path").AsString(), "/docs/2005");
  // Setters of the path members are ignored.
  PutProp(*f, "Path", TVariant("/x"));
  EXPECT_EQ(GetProp(*f, "Path").AsString(), "/docs/2005");
  // A missing folder raises kNoFolder instead of yielding a null object.
  EXPECT_EQ(FolderError("/nothing"), kNoFolder);
}

// Two escape routes are planted: a directory link "link" at the root pointing outside the account,
// and a file link inside docs pointing at outside/secret.txt.
TEST_F(NetStorageTest, PathEscapesAreRefused) {
  fs::create_directories(Ns("docs"));
  fs::create_directories(store.path("outside/secret"));
  store.put("outside/secret.txt", "secret");
  store.put(kAccount + "/NetStorage/docs/a.txt", "a");
  fs::create_directory_symlink(store.path("outside"), Ns("link"));
  fs::create_symlink(store.path("outside/secret.txt"), Ns("docs/file-link"));
  // Taken after all setup, so the final comparison proves that no refused call created, removed or
  // moved anything anywhere in the store.
  const auto before = test::Snapshot(store.root());

  struct Case {
    std::string path, error;
  };
  // Each path with its expected error: ".." under either separator always gives kFolderDotDot,
  // while links, files, "." and control or NUL bytes all read as a folder that does not exist. The
  // NUL case passes length 6 so the string keeps its embedded zero instead of stopping at "/do".
  for (const Case& c : std::vector<Case>{
           {"/..", kFolderDotDot},
           {"/docs/../..", kFolderDotDot},
           {"\\..\\..", kFolderDotDot},
           {"..", kFolderDotDot},
           {"/docs/..\\..\\User.ini", kFolderDotDot},
           {"/link", kNoFolder},         // a link to a folder outside
           {"/link/secret", kNoFolder},  // and anything below it
           {"/docs/a.txt", kNoFolder},   // a file is not a folder
           {"/./docs", kNoFolder},       // unsafe components do not exist
           {std::string("/do\0cs", 6), kNoFolder},
           {"/docs/\x01", kNoFolder},
       }) {
    EXPECT_EQ(FolderError(c.path), c.error) << c.path;
  }

  // Files: the same guard through BindFile and the file lists.
  auto bindError = [&](const std::string& d, const std::string& u, const std::string& p) {
    // A fresh TNSFile per call keeps an earlier bind from carrying over; the message is copied
    // into a std::string within the same full expression that produced it.
    auto file = MakeRef<TNSFile>();
    return std::string(CatchError([&] { Call(*file, "BindFile", d, u, p); }).what());
  };
  EXPECT_EQ(bindError("example.com", "bob", "/../../User.ini"), kFolderDotDot);
  EXPECT_EQ(bindError("example.com", "bob", "/docs/file-link"), kNoFile);
  EXPECT_EQ(bindError("example.com", "bob", "/link/secret.txt"), kNoFile);
  EXPECT_EQ(bindError("example.com", "bob", "/docs"), kNoFile);
  // Domain and user are looked up as an account that must exist, not resolved as a path, so ".."
  // pieces only produce the user-not-found text with the names echoed as user@domain.
  EXPECT_EQ(bindError("..", "..", "/x"), "用户 [..@..] 不存在!");
  EXPECT_EQ(bindError("example.com/Users/bob/../../..", "bob", "/x"),
            "用户 [bob@example.com/Users/bob/../../..] 不存在!");
  // An empty domain and an empty user each have their own message, checked before any file lookup.
  EXPECT_EQ(bindError("", "bob", "/x"), "用户名必须带有域名!");
  EXPECT_EQ(bindError("example.com", "", "/x"), "用户名为空?");

  // Folder operations take plain names only.
  auto root = Folder("/");
  auto docs = Folder("/docs");
  // CreateFolder, DeleteFolder and DeleteFile accept plain names only: a separator of either kind,
  // with or without "..", is refused as a dotted path.
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "CreateFolder", "a/b"); }).what()),
            kFolderDotDot);
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "CreateFolder", "..\\x"); }).what()),
            kFolderDotDot);
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "DeleteFolder", "../outside"); }).what()),
            kFolderDotDot);
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "DeleteFile", "../../User.ini"); }).what()),
            kFileDotDot);
  // Deleting a file link reports it missing and leaves the target outside untouched.
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "DeleteFile", "file-link"); }).what()),
            kNoFile);
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "DeleteFolder", "link"); }).what()),
            kNoFolder);
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "Rename", "/../x"); }).what()),
            kFolderDotDot);
  // A rename target reached through a link fails with the generic rename message, not a "not
  // found".
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "Rename", "/link/docs"); }).what()),
            "文件夹改名失败");
  // Listings leave links out.
  auto folders = RefCast<TNSFolders>(GetProp(*root, "Folders").AsObject());
  EXPECT_EQ(folders->get_Count(), 1);
  auto files = RefCast<TNSFiles>(GetProp(*docs, "Files").AsObject());
  EXPECT_EQ(files->get_Count(), 1);

  EXPECT_EQ(test::Snapshot(store.root()), before);
}

TEST_F(NetStorageTest, FolderOperations) {
  auto root = Folder("/");
  // An empty name is a no-op and raises nothing.
  Call(*root, "CreateFolder", "");  // nothing
  Call(*root, "CreateFolder", "docs");
  Call(*root, "CreateFolder", "archive");
  EXPECT_TRUE(fs::is_directory(Ns("docs")));
  // Existence is checked without regard to case, so "DOCS" collides with the "docs" just made.
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "CreateFolder", "DOCS"); }).what()),
            "文件夹已存在");

  store.put(kAccount + "/NetStorage/docs/a.txt", "hello");
  // DeleteFolder only removes empty folders; the file put above makes docs non-empty.
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "DeleteFolder", "docs"); }).what()),
            "删除文件夹失败, 只有文件夹内容为空时才能删除");
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "DeleteFolder", "none"); }).what()),
            kNoFolder);

  // Lists: sorted, Item beyond Count is null, enumeration sees Count items.
  auto folders = RefCast<TNSFolders>(GetProp(*root, "Folders").AsObject());
  // Folders come back sorted by name (archive before docs); Item past Count yields a null object
  // through the property route, and ForEach sees exactly Count entries.
  ASSERT_EQ(folders->get_Count(), 2);
  EXPECT_EQ(GetProp(*folders->get_Item(0), "Path").AsString(), "/archive");
  EXPECT_EQ(GetProp(*folders->get_Item(1), "Path").AsString(), "/docs");
  EXPECT_TRUE(GetProp(*folders, "Item", 2).AsObject() == nullptr);
  int seen = 0;
  ForEach(*folders, [&](const TVariant&) { ++seen; });
  EXPECT_EQ(seen, 2);

  auto docs = Folder("/docs");
  auto files = RefCast<TNSFiles>(GetProp(*docs, "Files").AsObject());
  ASSERT_EQ(files->get_Count(), 1);
  auto file = files->get_Item(0);
  EXPECT_EQ(GetProp(*file, "Path").AsString(), "/docs/a.txt");
  EXPECT_EQ(GetProp(*file, "Name").AsString(), "a.txt");
  // Unlike a folder, a file reports an empty ParentFolder. Size 5 is the length of "hello".
  EXPECT_EQ(GetProp(*file, "ParentFolder").AsString(), "");
  EXPECT_EQ(GetProp(*file, "Size").AsDouble(), 5.0);
  // A fresh file has 0x20 set and 0x01 clear; the write of 1 must set 0x01, and the attributes are
  // cleared again before the file is deleted below.
  EXPECT_EQ(GetProp(*file, "Attributes").AsInt() & 0x21, 0x20);
  PutProp(*file, "Attributes", TVariant(1));
  EXPECT_EQ(GetProp(*file, "Attributes").AsInt() & 0x01, 0x01);
  PutProp(*file, "Attributes", TVariant(0));
  EXPECT_GT(GetProp(*file, "Date").AsDouble(), 0.0);
  {
    // GetData streams the file into the host's output and returns an empty variant; the scope ends
    // at the closing brace, so the next call runs with no web context and must throw.
    TMemoryWebHost host;
    TWebHostScope scope(host.Host());
    EXPECT_TRUE(Call(*file, "GetData").IsEmpty());
    EXPECT_EQ(host.output(), "hello");
  }
  EXPECT_EQ(std::string(CatchError([&] { Call(*file, "GetData"); }).what()),
            "此操作需要 Web 请求上下文 (Request/Response/Session)");

  Call(*docs, "DeleteFile", "a.txt");
  EXPECT_FALSE(fs::exists(Ns("docs/a.txt")));
  // After deletion Size reads as 0 rather than throwing, whereas Attributes throws kNoFile and a
  // second delete also fails.
  EXPECT_EQ(GetProp(*file, "Size").AsDouble(), 0.0);
  EXPECT_EQ(std::string(CatchError([&] { GetProp(*file, "Attributes"); }).what()), kNoFile);
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "DeleteFile", "a.txt"); }).what()), kNoFile);

  // Rename: a path from the root moves, a plain name renames within the parent.
  Call(*docs, "Rename", "/archive/old");
  EXPECT_TRUE(fs::is_directory(Ns("archive/old")));
  EXPECT_FALSE(fs::exists(Ns("docs")));
  EXPECT_EQ(GetProp(*docs, "Path").AsString(), "/archive/old");
  EXPECT_EQ(GetProp(*docs, "TruePath").AsString(), Ns("archive/old"));
  Call(*docs, "Rename", "older");
  EXPECT_TRUE(fs::is_directory(Ns("archive/older")));
  EXPECT_EQ(GetProp(*docs, "Path").AsString(), "/archive/older");
  // Onto an existing folder, into a missing parent, into itself, the root.
  Call(*root, "CreateFolder", "taken");
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "Rename", "/taken"); }).what()),
            "文件夹已存在");
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "Rename", "/none/x"); }).what()),
            "文件夹改名失败");
  EXPECT_EQ(std::string(CatchError([&] { Call(*docs, "Rename", "/archive/older/in"); }).what()),
            "文件夹改名失败");
  EXPECT_EQ(std::string(CatchError([&] { Call(*root, "Rename", "/moved"); }).what()),
            "文件夹改名失败");
  EXPECT_TRUE(fs::is_directory(Ns("archive/older")));

  Call(*root, "DeleteFolder", "taken");
  EXPECT_FALSE(fs::exists(Ns("taken")));
  // Deleting the folder behind the object's back makes Date throw kNoFolder, so properties are
  // read from disk each time.
  fs::remove_all(Ns("archive"));
  EXPECT_EQ(std::string(CatchError([&] { GetProp(*docs, "Date"); }).what()), kNoFolder);
}

TEST_F(NetStorageTest, BindFileAndTheInertNetStorage) {
  fs::create_directories(Ns("d"));
  store.put(kAccount + "/NetStorage/d/f.bin", std::string("\0\1\2", 3));
  auto file = CreateObject("Quorvex.NSFile");
  // Domain and user match without regard to case; Size counts every byte, including the NUL,
  // giving 3.
  Call(*file, "BindFile", "EXAMPLE.COM", "Bob", "/d/f.bin");
  EXPECT_EQ(GetProp(*file, "Size").AsDouble(), 3.0);
  EXPECT_EQ(GetProp(*file, "Path").AsString(), "/d/f.bin");
  EXPECT_EQ(std::string(CatchError([&] { Call(*file, "BindFile", "example.com", "bob", "/d/x"); })
                            .what()),
            kNoFile);
  EXPECT_EQ(std::string(CatchError([&] { Call(*file, "BindFile", "example.com", "eve", "/d/f.bin"); })
                            .what()),
            "用户 [eve@example.com] 不存在!");

  // Every NetStorage method is inert: getters and creators return null, deleters and movers do
  // nothing, and the snapshot proves the existing /d was left alone.
  auto ns = CreateObject("Quorvex.NetStorage");
  const auto before = test::Snapshot(store.root());
  for (const char* m : {"GetFolder", "CreateFolder", "GetFile", "CreateFile"})
    EXPECT_TRUE(Call(*ns, m, "/d").AsObject() == nullptr) << m;
  for (const char* m : {"DeleteFolder", "DeleteFile"}) Call(*ns, m, "/d");
  for (const char* m : {"MoveFolder", "MoveFile"}) Call(*ns, m, "/d", "/e");
  EXPECT_EQ(test::Snapshot(store.root()), before);
}

// ---- Upload parsing ----------------------------------------------------------------

const std::string B = "----WebKitFormBoundaryX3";

// One text part: "--" and boundary, the disposition header, a blank line, the value, then CRLF.
// That CRLF belongs to the next delimiter, so the parser must strip it from the value.
std::string TextPart(const std::string& name, const std::string& value) {
  return "--" + B + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}
// Same layout as TextPart, adding filename and a Content-Type header before the blank line.
std::string FilePart(const std::string& name, const std::string& file, const std::string& type,
                     const std::string& data) {
  return "--" + B + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
         file + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}
// The closing delimiter, marked by the trailing "--".
std::string End() { return "--" + B + "--\r\n"; }

TEST(FileUpParse, BodiesWellFormedAndHostile) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    // The first of each pair is the name after the parser cleans it, not the client's raw
    // filename.
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  };
  // Twenty bytes that begin with CRLF and "--", hold a NUL and 0xFF, and end with the first ten
  // boundary characters, so the data resembles a delimiter without being one; only the full
  // boundary may split the part.
  const std::string binary = std::string("\r\n--\0\xff", 6) + "--" + B.substr(0, 10) + "\r\n";
  // File inputs also appear as fields whose value is the raw filename. Saved names keep only the
  // last component under either separator, with ".." and control bytes turned into "_". An empty
  // filename stops parsing, so field "b" is lost. A part cut off before its closing boundary is
  // dropped entirely, and any malformed header yields nothing.
  const std::vector<Case> cases = {
      {"text and file", TextPart("to", "bob") + FilePart("att", "a.txt", "text/plain", "abc") + End(),
       {{"to", "bob"}, {"att", "a.txt"}}, {{"a.txt", "abc"}}},
      {"client path", FilePart("f", "C:\\docs\\a.txt", "text/plain", "x") + End(),
       {{"f", "C:\\docs\\a.txt"}}, {{"a.txt", "x"}}},
      {"empty file input ends the form",
       TextPart("a", "1") + FilePart("f", "", "application/octet-stream", "") + TextPart("b", "2") +
           End(),
       {{"a", "1"}}, {}},
      {"binary data with partial boundaries", FilePart("f", "b.bin", "x/y", binary) + End(),
       {{"f", "b.bin"}}, {{"b.bin", binary}}},
      {"empty file data", FilePart("f", "e.txt", "text/plain", "") + End(), {{"f", "e.txt"}},
       {{"e.txt", ""}}},
      {"unix path and dot names",
       FilePart("f", "../../etc/passwd", "t", "p") + FilePart("g", "x\\..", "t", "q") +
           FilePart("h", "a\x01z", "t", "r") + End(),
       {{"f", "../../etc/passwd"}, {"g", "x\\.."}, {"h", "a\x01z"}},
       {{"passwd", "p"}, {"_", "q"}, {"a_z", "r"}}},
      {"missing final boundary keeps what was listed",
       TextPart("a", "1") + FilePart("f", "a.txt", "t", "data without end"), {{"a", "1"}}, {}},
      {"missing boundary after a text field", TextPart("a", "1") + "--" + B +
                                                  "\r\nContent-Disposition: form-data; "
                                                  "name=\"b\"\r\n\r\nunterminated",
       {{"a", "1"}}, {}},
      {"unclosed name", "--" + B + "\r\nContent-Disposition: form-data; name=\"abc", {}, {}},
      {"unclosed file name", "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"abc",
       {}, {}},
      {"file without content type",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nzz\r\n" +
           End(),
       {}, {}},
      {"content type without blank line",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nContent-Type: t",
       {}, {}},
      {"boundary right after the header", "--" + B +
                                              "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--" +
                                              B + "--\r\n",
       {}, {}},
      {"text field cut inside the blank line",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n", {}, {}},
      {"empty body", "", {}, {}},
      {"no line end", "--" + B, {}, {}},
      {"empty boundary line", "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n\r\n", {},
       {}},
      {"no parts", "--" + B + "--\r\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = MakeRef<TFileUp>();
    // LoadBody parses a body handed in directly, with no request or web host involved.
    up->LoadBody(c.body);
    // ASSERT rather than EXPECT, so the indexed loop below never runs past the parsed list.
    ASSERT_EQ(up->get_FieldCount(), static_cast<std::int32_t>(c.fields.size()));
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(GetProp(*up, "FieldName", static_cast<std::int32_t>(i)).AsString(), c.fields[i].first);
      EXPECT_EQ(GetProp(*up, "FieldValue", static_cast<std::int32_t>(i)).AsString(),
                c.fields[i].second);
    }
    ASSERT_EQ(up->get_FileCount(), static_cast<std::int32_t>(c.files.size()));
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const auto idx = static_cast<std::int32_t>(i);
      EXPECT_EQ(GetProp(*up, "FileName", idx).AsString(), c.files[i].first);
      EXPECT_EQ(up->FileBytes(idx), c.files[i].second);
      EXPECT_EQ(GetProp(*up, "FileSize", idx).AsDouble(), static_cast<double>(c.files[i].second.size()));
      // File entries are offsets into the body, so every span must end inside it even for hostile
      // input.
      const TFormFile& f = up->form().files[i];
      EXPECT_LE(static_cast<std::size_t>(f.first + f.size), c.body.size());
    }
    // Beyond the lists: empty texts and zero for files, an error for fields.
    const std::int32_t n = up->get_FileCount();
    EXPECT_EQ(GetProp(*up, "FileName", n).AsString(), "");
    EXPECT_EQ(GetProp(*up, "FileContentType", n).AsString(), "");
    EXPECT_EQ(GetProp(*up, "FileSize", n).AsDouble(), 0.0);
    CatchError([&] { GetProp(*up, "FieldName", up->get_FieldCount()); });
    EXPECT_TRUE(Call(*up, "FileGetData", 0).IsEmpty());
  }
}

TEST(FileUpParse, ContentTypeKeepsItsLeadingBlank) {
  auto up = MakeRef<TFileUp>();
  up->LoadBody(FilePart("f", "p.gif", "image/gif", "GIF89a") + End());
  // The Content-Type value keeps the blank that follows the colon in the header.
  EXPECT_EQ(GetProp(*up, "FileContentType", 0).AsString(), " image/gif");
}

class FileUpStore : public test::StoreTest {};

TEST_F(FileUpStore, UploadReadsTheRequestAndSaves) {
  const std::string body = TextPart("t", "文本") + FilePart("f", "a.txt", "text/plain", "abc") + End();
  TMemoryWebHost host;
  host.SetBody(body);
  auto up = CreateObject("Quorvex.FileUp");
  // Upload reads the body from the current request, so without a host scope it raises the context
  // error.
  EXPECT_EQ(std::string(CatchError([&] { Call(*up, "Upload"); }).what()),
            "此操作需要 Web 请求上下文 (Request/Response/Session)");
  {
    TWebHostScope scope(host.Host());
    Call(*up, "Upload");
  }
  // TotalBytes matches the whole body length, and the UTF-8 field value comes back unchanged.
  EXPECT_EQ(GetProp(*up, "TotalBytes").AsInt(), static_cast<std::int32_t>(body.size()));
  EXPECT_GE(GetProp(*up, "SpendUpload").AsInt(), 0);
  EXPECT_EQ(GetProp(*up, "FieldValue", 0).AsString(), "文本");

  const std::string target = store.path("saved.txt");
  // FileSave returns a bool instead of throwing. A second save over the same target replaces it;
  // an index with no file, an empty path or a missing directory returns false and creates nothing.
  EXPECT_TRUE(Call(*up, "FileSave", 0, target).AsBool());
  EXPECT_EQ(store.get("saved.txt"), "abc");
  EXPECT_TRUE(Call(*up, "FileSave", 0, target).AsBool());  // replaces
  EXPECT_FALSE(Call(*up, "FileSave", 1, store.path("none")).AsBool());
  EXPECT_FALSE(fs::exists(store.path("none")));
  EXPECT_FALSE(Call(*up, "FileSave", 0, "").AsBool());
  EXPECT_FALSE(Call(*up, "FileSave", 0, store.path("no/such/dir/x")).AsBool());
  // A link at the target is not followed.
  store.put("victim", "keep");
  fs::create_symlink(store.path("victim"), store.path("link"));
  // A link at the target makes the save fail, and the file it points at keeps its contents.
  EXPECT_FALSE(Call(*up, "FileSave", 0, store.path("link")).AsBool());
  EXPECT_EQ(store.get("victim"), "keep");
}

// A request that counts what was read from it.
class CountingRequest : public IWebRequest {
 public:
  // Reports a chosen ContentLength and records in read_ how many bytes were asked for; TotalBytes
  // narrows to 32 bits, so only ContentLength carries a size like 5'000'000'000 in full.
  explicit CountingRequest(std::int64_t length) : length_(length) {}
  std::string ServerVariable(std::string_view) override { return {}; }
  std::int32_t TotalBytes() override { return static_cast<std::int32_t>(length_); }
  std::int64_t ContentLength() override { return length_; }
  std::string BinaryRead(std::int32_t count) override {
    read_ += count;
    // Filler bytes; the body holds no boundary, so it parses to zero parts.
    return std::string(static_cast<std::size_t>(count), 'x');
  }
  std::int64_t read_ = 0;

 private:
  std::int64_t length_;
};

TEST_F(FileUpStore, BodyOverTheLimitIsRefusedUnread) {
  // The limit is read from Quorvex.ini in the store; an empty file brings back kDefaultMaxUpload.
  store.put("Quorvex.ini", "WebMaxUploadSize=1000\r\n");
  EXPECT_EQ(MaxUploadSize(), 1000);
  auto up = MakeRef<TFileUp>();
  // Over the limit, and a size beyond 32 bits.
  for (std::int64_t size : {1001LL, 5'000'000'000LL}) {
    CountingRequest request(size);
    // Only the request is supplied; the other two host members are null.
    TWebHostScope scope(TWebHost{&request, nullptr, nullptr});
    EXPECT_NE(std::string(CatchError([&] { up->Upload(); }).what()).find("上传的数据太大"),
              std::string::npos);
    // The oversized body is refused from its declared length alone, before a single byte is read.
    EXPECT_EQ(request.read_, 0);
  }
  CountingRequest request(1000);
  TWebHostScope scope(TWebHost{&request, nullptr, nullptr});
  // Exactly at the limit is accepted and read in full: 1000 bytes.
  up->Upload();
  EXPECT_EQ(request.read_, 1000);
  EXPECT_EQ(up->get_FieldCount(), 0);
  store.put("Quorvex.ini", "");
  EXPECT_EQ(MaxUploadSize(), kDefaultMaxUpload);
}

// ---- Verification image ------------------------------------------------------------

// A 24-bit BMP of w x h in one colour.
std::string Bmp(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  // Rows are padded to a multiple of four bytes, so w=5 gives 15 rounded up to 16; w=200 gives 600
  // unchanged.
  const int row = (w * 3 + 3) & ~3;
  // 54 is the 14-byte file header plus the 40-byte info header, so Bmp(200, 60, ...) is 54 +
  // 600*60 = 36054 bytes.
  const int size = 54 + row * h;
  std::string out(static_cast<std::size_t>(size), '\0');
  // Writes v little-endian at offset at, as the BMP header fields require.
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(at + i)] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(size));
  // Offset 10 holds where pixels start, 14 the info header size, 18 and 22 the width and height (a
  // positive height means bottom-up rows), 26 the planes, 28 the bits per pixel and 34 the pixel
  // data size.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  out[26] = 1;
  out[28] = 24;
  put32(34, static_cast<std::uint32_t>(row * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::size_t p = static_cast<std::size_t>(54 + y * row + x * 3);
      // Each pixel is stored in blue, green, red order.
      out[p] = static_cast<char>(b);
      out[p + 1] = static_cast<char>(g);
      out[p + 2] = static_cast<char>(r);
    }
  return out;
}

// Width and height from a JPEG's start-of-frame segment.
std::pair<int, int> JpegSize(const std::string& j) {
  // Starts just past the two-byte start marker and walks segment by segment; each starts with
  // 0xFF, a type byte and a big-endian length that counts its own two bytes but not the marker.
  std::size_t p = 2;
  // p + 9 < size guarantees that bytes up to p + 8, the last one read for a frame header, are in
  // range.
  while (p + 9 < j.size()) {
    // Anything but a marker byte, such as scan data reached before a frame header, ends the walk
    // with {0, 0}.
    if (static_cast<unsigned char>(j[p]) != 0xFF) return {0, 0};
    unsigned char m = static_cast<unsigned char>(j[p + 1]);
    int len = (static_cast<unsigned char>(j[p + 2]) << 8) | static_cast<unsigned char>(j[p + 3]);
    // Baseline (0xC0) or progressive (0xC2) frame: after the length comes one precision byte, then
    // height and then width, each two bytes big-endian.
    if (m == 0xC0 || m == 0xC2) {
      int h = (static_cast<unsigned char>(j[p + 5]) << 8) | static_cast<unsigned char>(j[p + 6]);
      int w = (static_cast<unsigned char>(j[p + 7]) << 8) | static_cast<unsigned char>(j[p + 8]);
      return {w, h};
    }
    p += 2 + static_cast<std::size_t>(len);
  }
  return {0, 0};
}

class VerifyCodeTest : public test::StoreTest {};

TEST_F(VerifyCodeTest, DrawsTheFirstFourCharactersAsJpeg) {
  auto vc = CreateObject("Quorvex.VerifyCode");
  // Default font settings as read back before any are set.
  EXPECT_EQ(GetProp(*vc, "FontSize").AsInt(), 18);
  EXPECT_TRUE(GetProp(*vc, "FontBold").AsBool());
  EXPECT_FALSE(GetProp(*vc, "FontItalic").AsBool());
  EXPECT_EQ(GetProp(*vc, "FontColor").AsInt(), 0);

  TMemoryWebHost host;
  TWebHostScope scope(host.Host());
  // No background picture yet.
  EXPECT_EQ(std::string(CatchError([&] { Call(*vc, "WriteImage", "ab12"); }).what()),
            "无法载入背景图片 VerifyCodeBG.bmp");
  store.put("VerifyCodeBG.bmp", Bmp(200, 60, 230, 240, 200));

  // An empty code writes nothing and sets no content type.
  Call(*vc, "WriteImage", "");
  EXPECT_EQ(host.output(), "");
  EXPECT_EQ(host.contentType(), "");

  Call(*vc, "WriteImage", "ab12cd");
  EXPECT_EQ(host.contentType(), "image/jpeg");
  const std::string six = host.output();
  ASSERT_GT(six.size(), 100u);
  EXPECT_EQ(six.substr(0, 2), "\xFF\xD8");
  // The cast reaches the C++ RenderJpeg member, whose bytes must equal what WriteImage sent for
  // the same first four characters.
  auto* code = static_cast<TVerifyCode*>(vc.get());
  EXPECT_EQ(code->RenderJpeg("ab12"), six);  // only the first four are drawn
  auto [w, h] = JpegSize(six);
  // Height below 60 shows the image is smaller than the 60-pixel-high background rather than a
  // full copy of it.
  EXPECT_GT(w, 30);
  EXPECT_GT(h, 15);
  EXPECT_LT(h, 60);
  // Chinese characters render and take more room than Latin ones.
  auto [cw, ch] = JpegSize(code->RenderJpeg("验证码四个"));
  EXPECT_GT(cw, w);
  // FirstCharacters counts characters, not bytes, so four three-byte UTF-8 characters survive
  // whole.
  EXPECT_EQ(FirstCharacters("验证码四个", 4), "验证码四");
  // An unknown font name falls back to a font that renders.
  PutProp(*vc, "FontName", TVariant("No Such Font"));
  PutProp(*vc, "FontUnderLine", TVariant(true));
  PutProp(*vc, "FontStrikeOut", TVariant(true));
  PutProp(*vc, "FontItalic", TVariant(true));
  // Even with an unknown font and every style flag turned on, a nonzero width shows a fallback
  // font still drew something.
  EXPECT_GT(JpegSize(code->RenderJpeg("wxyz")).first, 0);
  (void)ch;
}

}  // namespace
}  // namespace qv
