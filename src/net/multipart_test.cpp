/*
 * Checks MultipartWriter from both sides: bodies are read back through the support parser, and one
 * is compared byte for byte. The other cases cover the boundary rules and line breaks inside
 * names. ASSERT is used where a later line dereferences the result, so a failure ends the test
 * first.
 */
#include "net/multipart.h"

#include <gtest/gtest.h>

#include "support/multipart_form.h"

namespace kelm::net {
namespace multipart_test {
namespace {

TEST(MultipartTest, PartsParseBackInOrder) {
  MultipartWriter w;
  // The explicit length of 21 keeps the leading zero byte, which would otherwise end the string at
  // once. The CRLF and dashes inside look like a delimiter, but without the real boundary they
  // must stay data.
  std::string binary("\x00\x01\r\n--not-a-boundary\xff", 21);
  ASSERT_TRUE(w.CreateFormFile("file", "report \"final\".pdf", binary).has_value());
  ASSERT_TRUE(w.WriteField("issue_id", "ISS-12").has_value());
  ASSERT_TRUE(w.WriteField("empty", "").has_value());
  auto body = w.Close();
  ASSERT_TRUE(body.has_value());

  // The content type can still be asked for after Close, which moves out the body but keeps the
  // boundary.
  auto parts = test::ParseMultipartForm(w.FormDataContentType(), *body);
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "report \"final\".pdf");
  EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[0].data, binary);
  EXPECT_EQ((*parts)[1].name, "issue_id");
  EXPECT_EQ((*parts)[1].filename, "");
  EXPECT_EQ((*parts)[1].data, "ISS-12");
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(MultipartTest, ExactWireForm) {
  MultipartWriter w;
  // A fixed boundary makes the whole body predictable. The CRLF before each later delimiter
  // belongs to the delimiter, so "hi" and "skip" gain no bytes of their own.
  ASSERT_TRUE(w.SetBoundary("B0undary").has_value());
  ASSERT_TRUE(w.CreateFormFile("file", "a.txt", "hi").has_value());
  ASSERT_TRUE(w.WriteField("on_conflict", "skip").has_value());
  auto body = w.Close();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            "--B0undary\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "hi\r\n"
            "--B0undary\r\n"
            "Content-Disposition: form-data; name=\"on_conflict\"\r\n\r\n"
            "skip\r\n"
            "--B0undary--\r\n");
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=B0undary");
}

TEST(MultipartTest, BoundariesAreRandomAndValidated) {
  MultipartWriter a, b;
  EXPECT_EQ(a.Boundary().size(), 60u);
  EXPECT_NE(a.Boundary(), b.Boundary());
  // 71 is one above the length limit. The list type is spelled out because literals and a
  // std::string in one braced list give no common type to deduce.
  for (std::string bad : std::initializer_list<std::string>{"", std::string(71, 'x'), "ends in space ", "semi;colon\r\n", "quote\""}) {
    MultipartWriter w;
    EXPECT_FALSE(w.SetBoundary(bad).has_value()) << bad;
  }
  MultipartWriter spaced;
  ASSERT_TRUE(spaced.SetBoundary("has space").has_value());
  EXPECT_EQ(spaced.FormDataContentType(), "multipart/form-data; boundary=\"has space\"");
  MultipartWriter late;
  // The first part already carries the old boundary, so a change now would leave delimiters that
  // disagree.
  ASSERT_TRUE(late.WriteField("a", "b").has_value());
  EXPECT_FALSE(late.SetBoundary("other").has_value());
}

TEST(MultipartTest, HeaderInjectionThroughNamesIsDefused) {
  MultipartWriter w;
  // The CR and LF each become a space, so the text stays inside the quoted filename and the part
  // keeps its default content type.
  ASSERT_TRUE(w.CreateFormFile("file", "x.txt\r\nContent-Type: text/html", "d").has_value());
  auto body = w.Close();
  ASSERT_TRUE(body.has_value());
  auto parts = test::ParseMultipartForm(w.FormDataContentType(), *body);
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
  EXPECT_FALSE(w.Close().has_value());  // closed writers stay closed
}

}  // namespace
}  // namespace multipart_test
}  // namespace kelm::net
