#include <gtest/gtest.h>

#include "LayoutTestSupport.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/MimeType.h"

namespace {

using namespace qn::channel;
using namespace layouttest;

TEST(LayoutPaths, RefusesWhatLeavesTheFolderOnAnySystem) {
    const std::string nul("a\0b.png", 7);
    for (const std::string text : {"", "..", "../x.mp4", "a/../../x.mp4", "clip..mp4", "a..b.html", "/x.mp4", "\\x.html",
                             "//server/share/x", "\\\\server\\share\\x", "C:/x.mp4", "C:\\x.html", "c:x.html",
                             "Z:", "sub\\..\\..\\x", "..\\x", ".", "./", "/", "\\"}) {
        EXPECT_FALSE(relativeLayoutPath(text)) << text;
        EXPECT_FALSE(layoutFilePath(text)) << text;
    }
    EXPECT_FALSE(relativeLayoutPath(nul));
    EXPECT_FALSE(layoutFilePath(nul));
}

TEST(LayoutPaths, FoldsDotsAndBackslashes) {
    struct Case {
        const char* text;
        const char* path;
    };
    for (const Case& c : {Case{"sub/./clip.mp4", "sub/clip.mp4"}, Case{"sub\\clip.mp4", "sub/clip.mp4"},
                          Case{"a//b///c.html", "a/b/c.html"}, Case{"./x.html", "x.html"},
                          Case{"1:x.html", "1:x.html"}, Case{"sub/", "sub"}}) {
        const auto p = relativeLayoutPath(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->generic_string(), c.path) << c.text;
    }
    // A file to write needs a file name.
    EXPECT_FALSE(layoutFilePath("sub/"));
    EXPECT_FALSE(layoutFilePath("sub\\"));
    EXPECT_FALSE(layoutFilePath("sub/."));
    EXPECT_EQ(layoutFilePath("sub/./x.html")->generic_string(), "sub/x.html");
}

TEST(LayoutPaths, SymbolicLinksMayNotLeadOut) {
    TempFolder temp;
    const fs::path folder = temp.path() / "layouts";
    writeFile(folder / "in.txt", "in");
    writeFile(temp.path() / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(temp.path() / "outside", folder / "escape");
    fs::create_symlink(temp.path() / "outside" / "secret.txt", folder / "link.txt");
    fs::create_symlink(folder / "in.txt", folder / "alias.txt");

    EXPECT_TRUE(staysInsideFolder(folder, folder / "in.txt"));
    EXPECT_TRUE(staysInsideFolder(folder, folder / "alias.txt"));
    EXPECT_TRUE(staysInsideFolder(folder, folder / "new" / "deeper" / "x.html"));
    EXPECT_FALSE(staysInsideFolder(folder, folder / "escape" / "secret.txt"));
    EXPECT_FALSE(staysInsideFolder(folder, folder / "escape" / "new.txt"));
    EXPECT_FALSE(staysInsideFolder(folder, folder / "link.txt"));
    // A sibling whose name begins like the folder's is outside.
    writeFile(temp.path() / "layouts2" / "x.txt", "x");
    EXPECT_FALSE(staysInsideFolder(folder, temp.path() / "layouts2" / "x.txt"));

    // The layout folder itself may be a link.
    fs::create_directory_symlink(folder, temp.path() / "linked");
    EXPECT_TRUE(staysInsideFolder(temp.path() / "linked", temp.path() / "linked" / "in.txt"));
}

TEST(LayoutPaths, AMediaFileIsReadFromItsLayoutsFolderFirstThenFromTheRoot) {
    TempFolder temp;
    const fs::path folder = temp.path() / "layouts";
    for (const char* name : {"both.mov", "shows/both.mov", "root.mov", "clips/pr.mov", "shows/clips/own.mov",
                             "shows/deep/x.mov"})
        writeFile(folder / name, "clip");
    writeFile(temp.path() / "outside" / "out.mov", "clip");
    writeFile(temp.path() / "layouts2" / "twin.mov", "clip");
    fs::create_directory_symlink(temp.path() / "outside", folder / "shows" / "escape");
    fs::create_symlink(temp.path() / "outside" / "out.mov", folder / "shows" / "out.mov");
    fs::create_symlink(temp.path() / "outside" / "out.mov", folder / "root-out.mov");
    writeFile(folder / "out.mov", "clip"); // the root's own file where the layout's link leads out
    fs::create_symlink(folder / "root.mov", folder / "shows" / "alias.mov");
    fs::create_directory(folder / "shows" / "folder.mov");

    const fs::path shows = folder / "shows";
    struct Case {
        fs::path own;
        std::string reference;
        std::string found; // relative to the layout folder; empty: none
    };
    const Case cases[] = {
        {shows, "both.mov", "shows/both.mov"},          // its own folder first
        {folder, "both.mov", "both.mov"},               // a layout of the root reads the root
        {shows, "root.mov", "root.mov"},                // then the root
        {shows, "../clips/pr.mov", "clips/pr.mov"},     // up, still inside
        {shows, "clips/pr.mov", "clips/pr.mov"},
        {shows, "clips\\own.mov", "shows/clips/own.mov"},
        {shows, "./deep/../both.mov", "shows/both.mov"},
        {folder, "../clips/pr.mov", ""},                // out of the folder from the root
        {shows, "../../outside/out.mov", ""},
        {shows, "../../layouts2/twin.mov", ""},         // a sibling named like the folder
        {folder / "shows" / "deep", "../../../outside/out.mov", ""},
        {shows, (folder / "root.mov").string(), "root.mov"}, // an absolute path stands for itself
        {shows, (temp.path() / "outside" / "out.mov").string(), ""},
        {shows, "/both.mov", ""},
        {shows, "escape/out.mov", ""},                  // links that lead out, the root's file instead
        {shows, "out.mov", "out.mov"},
        {folder, "root-out.mov", ""},
        {shows, "alias.mov", "shows/alias.mov"},        // a link that stays inside
        {shows, "folder.mov", ""},                      // a folder, then no root file
        {shows, "missing.mov", ""},
        {shows, "", ""},
        {temp.path() / "outside", "out.mov", "out.mov"}, // a foreign own folder: only the root counts
    };
    for (const Case& c : cases) {
        const auto found = layoutMediaFile(folder, c.own, c.reference);
        const std::string what = c.own.string() + " + " + c.reference;
        if (c.found.empty()) {
            EXPECT_FALSE(found) << what << " gave " << (found ? found->string() : "");
        } else {
            ASSERT_TRUE(found) << what;
            EXPECT_EQ(*found, folder / c.found) << what;
        }
    }
}

TEST(LayoutPaths, FindsAFileInAnotherLetterCaseOnlyWhenOneMatches) {
    TempFolder temp;
    const fs::path folder = temp.path();
    writeFile(folder / "Images" / "Logo.PNG", "png");
    writeFile(folder / "dup" / "a.png", "1");
    writeFile(folder / "dup" / "A.png", "2");

    EXPECT_EQ(findCaseBlind(folder, "images/logo.png"), folder / "Images" / "Logo.PNG");
    EXPECT_EQ(findCaseBlind(folder, "Images/Logo.PNG"), folder / "Images" / "Logo.PNG");
    // Exactly named files win; two case-blind matches are no match.
    EXPECT_EQ(findCaseBlind(folder, "dup/a.png"), folder / "dup" / "a.png");
    EXPECT_FALSE(findCaseBlind(folder, "DUP/A.PNG"));
    EXPECT_FALSE(findCaseBlind(folder, "dup/A.PNG"));
    EXPECT_FALSE(findCaseBlind(folder, "images/missing.png"));
}

TEST(LayoutPaths, StampIsHundredsOfNanosecondsSince1601) {
    TempFolder temp;
    const fs::path file = temp.path() / "a.bin";
    writeFile(file, "12345");
    // 2020-01-01 00:00:00.5 UTC
    const timespec times[2] = {{1577836800, 500000000}, {1577836800, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto stamp = fileStamp(file);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->writeTime, 132223104005000000LL);
    EXPECT_EQ(stamp->size, 5);
    EXPECT_FALSE(fileStamp(temp.path() / "missing"));
}

TEST(MimeType, TableByLastExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    for (const Case& c : {Case{"a.html", "text/html; charset=utf-8"}, Case{"a.htm", "text/html; charset=utf-8"},
                          Case{"x/y.min.js", "text/javascript; charset=utf-8"},
                          Case{"m.mjs", "text/javascript; charset=utf-8"}, Case{"s.css", "text/css; charset=utf-8"},
                          Case{"d.json", "application/json; charset=utf-8"}, Case{"i.svg", "image/svg+xml"},
                          Case{"i.png", "image/png"}, Case{"i.webp", "image/webp"}, Case{"i.jpg", "image/jpeg"},
                          Case{"i.jpeg", "image/jpeg"}, Case{"f.ico", "image/x-icon"}, Case{"f.woff2", "font/woff2"},
                          Case{"f.woff", "font/woff"}, Case{"f.ttf", "font/ttf"}, Case{"f.otf", "font/otf"},
                          Case{"g.gif", "image/gif"}, Case{"v.mp4", "video/mp4"}, Case{"v.webm", "video/webm"},
                          Case{"a.mp3", "audio/mpeg"}, Case{"a.wav", "audio/wav"},
                          Case{"l.xaml", "application/xml; charset=utf-8"},
                          Case{"l.xml", "application/xml; charset=utf-8"},
                          Case{"Logo.PNG", "application/octet-stream"}, Case{"noext", "application/octet-stream"},
                          Case{"dot.", "application/octet-stream"}}) {
        EXPECT_EQ(mimeType(c.name), c.type) << c.name;
    }
}

} // namespace
