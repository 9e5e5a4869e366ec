#!/usr/bin/env python3
"""Fails when the program makes a thread anywhere but through the starter.

Every thread of kelm comes from StartThread (src/base/thread_start.*), so that
a thread the system refuses is an error value of the one caller that asked,
never an exception that ends the daemon. This check finds the other ways a
thread is made in the program's sources (not its tests): a std::thread or
std::jthread constructed with a function, std::async, a thread emplaced into
a container of threads, pthread_create and the Windows thread calls. Each
finding is printed as FILE:LINE: TEXT and the check exits 1.

Usage: check_thread_starts.py [SRC_DIR]   (default: the tree's src/)
       check_thread_starts.py --self-test
"""
import os
import re
import sys

STARTER_FILES = {"base/thread_start.h", "base/thread_start.cpp"}
# Test sources and the test support headers beside them.
TEST_FILE = re.compile(r"(^|_)test(_|\.|$)|fixture")

THREAD = r"std::j?thread"
PATTERNS = [
    # std::thread(fn …) / std::thread{fn …}, but not a default or a move
    # from another thread.
    re.compile(THREAD + r"\s*[({]\s*(?![)}\s]|std::move\s*\()"),
    # std::thread name(lambda …) / name(&fn …) / name{…}
    re.compile(THREAD + r"\s+\w+\s*(\(\s*[\[&]|\{\s*(?!\}))"),
    re.compile(r"make_(shared|unique)\s*<\s*" + THREAD + r"\s*>\s*\(\s*(?!\)|std::move\s*\()"),
    re.compile(r"\bstd::async\s*\("),
    re.compile(r"\bpthread_create\s*\("),
    re.compile(r"\b(CreateThread|_beginthreadex|_beginthread|CreateRemoteThread)\s*\("),
    re.compile(r"\bboost::thread\b"),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CONTAINER = re.compile(r"std::(vector|deque|list)\s*<\s*" + THREAD + r"\s*>\s+(\w+)")
EMPLACE = r"\b{}\s*(\.|->)\s*(emplace_back|emplace|push_back|emplace_front|push_front)\s*\(\s*(?!std::move\s*\()"


def strip_comments_and_strings(text):
    """Blanks comments and string and character literals, keeping lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def container_names(code):
    return {m.group(2) for m in CONTAINER.finditer(code)}


def findings(rel, text, known=frozenset()):
    """known: names of thread containers declared elsewhere (a member in a
    header, filled in its .cpp)."""
    code = strip_comments_and_strings(text)
    lines = code.split("\n")
    originals = text.split("\n")
    names = container_names(code) | set(known)
    pats = PATTERNS + [re.compile(EMPLACE.format(re.escape(nm))) for nm in sorted(names)]
    found = []
    for no, line in enumerate(lines, 1):
        if any(p.search(line) for p in pats):
            found.append((rel, no, originals[no - 1].strip()))
    return found


def check_tree(src):
    texts = {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith((".cpp", ".h", ".hpp", ".cc")):
                continue
            path = os.path.join(root, f)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel in STARTER_FILES or TEST_FILE.search(f):
                continue
            with open(path, encoding="utf-8", errors="replace") as fh:
                texts[rel] = fh.read()
    # A container declared in a header counts in every file that includes it.
    declared = {rel: container_names(strip_comments_and_strings(t)) for rel, t in texts.items()}
    found = []
    for rel in sorted(texts):
        known = set()
        for inc in INCLUDE.findall(texts[rel]):
            known |= declared.get(inc, set())
        found += findings(rel, texts[rel], known)
    return found


SELF_TEST = [
    ("std::thread([] {}).detach();", True),
    ("auto t = std::thread(&Foo::run, this);", True),
    ("std::thread worker([this] { run(); });", True),
    ("std::jthread waiter{[&] { wait(); }};", True),
    ("std::thread t(&run);", True),
    ("auto w = std::make_shared<std::thread>([fd] { watch(fd); });", True),
    ("auto f = std::async(std::launch::async, [] {});", True),
    ("std::vector<std::thread> tasks;\ntasks.emplace_back([&] { go(); });", True),
    ("std::vector<std::jthread> ws;\nws.push_back(std::jthread([] {}));", True),
    ("pthread_create(&t, nullptr, fn, arg);", True),
    ("HANDLE h = CreateThread(nullptr, 0, fn, arg, 0, nullptr);", True),
    # Forms that make no thread.
    ("std::thread worker_;", False),
    ("std::thread worker;\nworker = std::move(*started);", False),
    ("std::vector<std::thread> tasks;\ntasks.push_back(std::move(*t));", False),
    ("void join(std::thread& t);", False),
    ("std::thread startWatcher(Watch w);", False),
    ("Result<std::thread> StartThread(std::function<void()> fn);", False),
    ("auto id = std::this_thread::get_id(); std::thread::id other;", False),
    ("unsigned n = std::thread::hardware_concurrency();", False),
    ("// std::thread([] {}).detach(); in a comment", False),
    ('log("std::thread([] {}) in a string");', False),
    ("std::thread t{};", False),
]


def self_test():
    bad = 0
    # A member declared in a header and filled in its .cpp.
    if not findings("x.cpp", "workers_.emplace_back([this] { run(); });", {"workers_"}):
        print("self-test: missed a container of threads declared in another file")
        bad += 1
    for snippet, want in SELF_TEST:
        got = bool(findings("x.cpp", snippet))
        if got != want:
            print(f"self-test: {'missed' if want else 'flagged'}: {snippet!r}")
            bad += 1
    if bad:
        return 1
    print(f"self-test: {len(SELF_TEST)} cases as expected")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = check_tree(src)
    for rel, no, line in found:
        print(f"src/{rel}:{no}: a thread made outside StartThread: {line}")
    if found:
        print(f"{len(found)} thread start(s) outside src/base/thread_start.*: make them through "
              "StartThread (or a ThreadStarter) and handle its error")
        return 1
    print("every thread is made through StartThread")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
