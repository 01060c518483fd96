#!/usr/bin/env python3
"""doc_examples_test.py SOURCE_DIR BUILD_DIR [SUFFIX EMULATOR...]: runs every
command transcript of the README, CONTRIBUTING.md and docs/*.md and every
example of the manual pages, and
compares what the commands print with what the documents show. A cross
build's programs (named with SUFFIX, ".exe" say, or "none") run through
EMULATOR, and their text is compared with line ends normalised.

A transcript is a block whose lines start with "$ " for a command, followed
by the lines it prints on standard output. The README's first conversion,
whose listing stands in the block after the build command, is checked too.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

source, build = sys.argv[1], sys.argv[2]
suffix = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] != "none" else ""
emulator = sys.argv[4:]
failures = []
checked = 0
programs = build


def wrap_programs(directory):
    """Commands named as the documents name them, that start the cross
    build's programs through the emulator."""
    global programs
    programs = os.path.join(directory, "programs")
    os.mkdir(programs)
    os.symlink(os.path.join(build, "man"), os.path.join(programs, "man"))
    for name in ("coff2qz", "qzinfo", "qzcmp"):
        path = os.path.join(programs, name)
        with open(path, "w") as script:
            script.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(
                shlex.quote(word) for word in emulator + [os.path.join(build, name + suffix)]))
        os.chmod(path, 0o755)


def prepare(directory):
    """The files the examples name: the demo, its images, a malformed one."""
    if emulator or suffix:
        wrap_programs(directory)
    shutil.copy(os.path.join(source, "examples", "demo.coff"), directory)
    os.symlink(programs, os.path.join(directory, "build"))
    os.symlink(os.path.join(source, "examples"), os.path.join(directory, "examples"))
    with open(os.path.join(directory, "bad.qz"), "wb") as bad:
        bad.write(bytes.fromhex("51265A0000060010 0102"))


def run(command, directory):
    env = dict(os.environ, PATH=programs + os.pathsep + os.environ["PATH"])
    done = subprocess.run(["sh", "-c", command], cwd=directory, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.stdout.decode().replace("\r\n", "\n")


def check_transcripts(where, blocks, directory):
    for block in blocks:
        lines = block.split("\n")
        if not lines or not lines[0].startswith("$ "):
            continue
        i = 0
        while i < len(lines):
            command = lines[i][2:]
            i += 1
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            printed = run(command, directory)
            global checked
            checked += 1
            expected = "".join(line + "\n" for line in shown)
            if printed != expected:
                failures.append("%s: `%s` prints:\n%s\nbut the document shows:\n%s"
                                % (where, command, printed, expected))


def unroff(text):
    return text.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")


# The README, in order: the first conversion makes demo.qz for the rest.
readme = open(os.path.join(source, "README.md")).read()
blocks = re.findall(r"```\n(.*?)\n```", readme, re.S)
with tempfile.TemporaryDirectory() as directory:
    prepare(directory)
    first = next(b for b in blocks if "build/coff2qz examples/demo.coff demo.qz" in b)
    listing = blocks[blocks.index(first) + 1]
    printed = run("build/coff2qz examples/demo.coff demo.qz", directory)
    if printed != listing + "\n":
        failures.append("README: the first conversion prints:\n%s" % printed)
    check_transcripts("README", blocks, directory)

# The other Markdown documents, each in a directory of its own with the
# example converted.
others = [os.path.join(source, "CONTRIBUTING.md")]
others += sorted(os.path.join(source, "docs", name) for name in os.listdir(os.path.join(source, "docs"))
                 if name.endswith(".md"))
for document in others:
    text = open(document).read()
    with tempfile.TemporaryDirectory() as directory:
        prepare(directory)
        run("build/coff2qz examples/demo.coff demo.qz", directory)
        check_transcripts(os.path.relpath(document, source),
                          re.findall(r"```\n(.*?)\n```", text, re.S), directory)

# Each manual page in a directory of its own.
for page in ("coff2qz.1", "qzinfo.1", "qzcmp.1", "qz.5"):
    text = open(os.path.join(build, "man", page)).read()
    examples = [unroff(b) for b in re.findall(r"^\.EX\n(.*?)\n\.EE", text, re.S | re.M)]
    with tempfile.TemporaryDirectory() as directory:
        prepare(directory)
        run("coff2qz demo.coff demo.qz", directory)
        check_transcripts(page, examples, directory)

# The converter's page names every message, option and status that the
# README lists.
def plain(roff):
    text = re.sub(r"\\f[BIRP]", "", unroff(roff))
    text = re.sub(r"^\.[A-Z]+ ?", "", text, flags=re.M)
    return " ".join(text.replace('"', " ").split())


page = plain(open(os.path.join(build, "man", "coff2qz.1")).read())
section = readme[readme.index("Messages of a failed conversion"):readme.index("Input that ends early")]
listed = re.findall(r"^\| `([^`]+)` \|", section, re.M)
listed += re.findall(r"`(Error: [^`]+|Only two filenames wanted!)`", readme)
for message in listed:
    for fragment in re.split(r"\b(?:IN|OUT)\b|\"[a-z]+\"", message):
        fragment = " ".join(fragment.replace('"', " ").split())
        if fragment and fragment not in page:
            failures.append("coff2qz.1 lacks the README's message %r (%r)" % (message, fragment))
for option in ("-x", "-h", "-?", "0X", "A lone -"):
    if option not in page:
        failures.append("coff2qz.1 lacks %r" % option)
# The statuses in the converter's column of the README's table.
for status in re.findall(r"^\| (\d+) \| [^—|]", readme[readme.index("## Exit status"):], re.M):
    if status not in page:
        failures.append("coff2qz.1 lacks the exit status %s" % status)

# coff2qz_add_image as docs/cmake.md and the function's own comment give it:
# the keywords that the function parses, and a FetchContent ref that exists.
functions = open(os.path.join(source, "cmake", "coff2qz-functions.cmake")).read()
guide = open(os.path.join(source, "docs", "cmake.md")).read()
parsed = re.search(r'cmake_parse_arguments\(PARSE_ARGV 1 arg "([^"]*)" "([^"]*)" "([^"]*)"\)', functions)
if not parsed:
    failures.append("coff2qz-functions.cmake: no cmake_parse_arguments to compare with")
else:
    keywords = set(";".join(parsed.groups()).split(";"))
    for where, text in (("docs/cmake.md", guide), ("coff2qz-functions.cmake", functions)):
        signature = re.search(r"coff2qz_add_image\(NAME[^)]*\)", text)
        shown = set(re.findall(r"\b[A-Z]{4,}\b", signature.group(0))) - {"NAME"} if signature else set()
        if shown != keywords:
            failures.append("%s shows coff2qz_add_image with %s, the function takes %s" %
                            (where, sorted(shown), sorted(keywords)))
checked += 1
# A work tree of its own has a .git file, not a directory.
if not os.path.exists(os.path.join(source, ".git")):
    print("not checked: docs/cmake.md's GIT_TAG refs, the sources being no git checkout")
else:
    for ref in re.findall(r"GIT_TAG ([^\s)]+)", guide):
        # A clone that checked out another branch has the branch as origin's.
        found = [subprocess.run(["git", "-C", source, "rev-parse", "--verify", "-q", name + "^{commit}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
                 for name in (ref, "refs/remotes/origin/" + ref)]
        if not any(found):
            failures.append("docs/cmake.md fetches GIT_TAG %s, which the repository lacks" % ref)
        checked += 1

for failure in failures:
    print(failure)
print("%d commands of the documents checked; %d faults" % (checked, len(failures)))
sys.exit(1 if failures else 0)
