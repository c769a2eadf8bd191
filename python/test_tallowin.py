"""The Python module against the C iterator, and its re-like surface."""
import os
import subprocess
import threading

import pytest

import tallowin

C_LISTING = os.environ["RX_C_LISTING"]

# (matcher, flags, pattern, text)
TABLE = [
    ("engine", 0, r"(\w+)@(\w+)\.com", "mail ann@example.com, bob@test.com; carl@home.org"),
    ("engine", 0, r"(?:x)(a)|(b)", "xab ba xa"),
    ("engine", 0, r"x*", "axxb"),
    ("engine", tallowin.IGNORECASE, r"(a)(b)?", "AB a Ab"),
    ("engine", tallowin.MULTILINE, r"^(\w)", "one\ntwo\nthree"),
    ("engine", 0, r"a|ab", "abab"),
    ("engine", 0, r"é(.)", "café ég"),
    ("backtracking", 0, r"a|ab", "abab"),
    ("backtracking", 0, r"(?:x)(a)|(b)", "xab ba xa"),
    ("backtracking", 0, r"\b(\w)(\w*)\b", "to be or not"),
    ("backtracking", tallowin.DOTALL, r"a.b", "a\nb acb"),
]


def c_listing(matcher, flags, pattern, text):
    out = subprocess.run([C_LISTING, matcher, str(flags), pattern, text], check=True, capture_output=True).stdout
    return [tuple(int(v) for v in line.split()) for line in out.decode().splitlines()]


def py_listing(matcher, flags, pattern, text):
    p = tallowin.compile(pattern, matcher=matcher, flags=flags)
    rows = []
    for m in p.finditer(text):
        row = m.span()
        for g in range(1, min(p.groups, 16) + 1):
            row += m.span(g)
        rows.append(row)
    return rows


@pytest.mark.parametrize("matcher,flags,pattern,text", TABLE)
def test_finditer_is_the_c_iterator(matcher, flags, pattern, text):
    assert py_listing(matcher, flags, pattern, text) == c_listing(matcher, flags, pattern, text)


def test_str_offsets_are_utf8_bytes_and_bytes_work_too():
    p = tallowin.compile(r"é(.)")
    m = p.search("café ég")
    assert m.span() == (3, 6)  # 'caf' is 3 bytes, 'é' 2 more
    assert m.group() == "é "
    assert m.group(1) == " "
    mb = tallowin.compile(rb"(\d+)").search(b"ab 123")
    assert mb.group(1) == b"123" and mb.span(1) == (3, 6)


def test_match_methods_follow_re():
    p = tallowin.compile(r"(a)|(b)")
    m = p.search("xb")
    assert m.group(0) == "b"
    assert m.group(1) is None and m.span(1) == (-1, -1)
    assert m.groups() == (None, "b")
    assert m.groups("-") == ("-", "b")
    assert m.start() == 1 and m.end() == 2
    assert p.search("xyz") is None
    assert p.fullmatch("b") is not None
    assert p.fullmatch("bb") is None


def test_sub_is_rx_substitute():
    p = tallowin.compile(r"(\w+)@(\w+)\.com")
    assert p.sub("<$2:$1>", 'ann@example.com "x" bob@test.com') == '<example:ann> "x" <test:bob>'
    assert tallowin.compile(rb"\d").sub(b"[$0]", b"a1\tb2") == b"a[1]\tb[2]"


def test_errors_carry_code_offset_and_message():
    with pytest.raises(tallowin.error) as e:
        tallowin.compile("a(")
    assert e.value.code == 2 and e.value.offset == 1 and e.value.message
    with pytest.raises(tallowin.error) as e:
        tallowin.compile("a[b", matcher="backtracking")
    assert e.value.code == 2 and e.value.offset == 1
    with pytest.raises(tallowin.error) as e:
        tallowin.compile("(a)").sub("$7", "a")
    assert e.value.code == 11 and e.value.offset == 0
    with pytest.raises(ValueError):
        tallowin.compile("a", matcher="perl")
    with pytest.raises(TypeError):
        tallowin.compile("a").search(b"a")


def test_a_limit_inside_the_iteration_raises_after_the_matches_before_it():
    # '.*' stops after 2,048 iterations: the match would be cut short.
    p = tallowin.compile("x|.*", matcher="backtracking")
    it = p.finditer("x" + "a" * 3000)
    assert next(it).span() == (0, 1)
    with pytest.raises(tallowin.error) as e:
        next(it)
    assert e.value.code == 9 and e.value.offset == 1
    with pytest.raises(StopIteration):
        next(it)


def test_the_gil_is_released_while_matching():
    p = tallowin.compile(r"(\w+)@(\w+)\.com")
    text = "ann@example.com " * 1000
    assert tallowin._gil_held_while_matching() in (-1, 0, 1)
    assert p.search(text) is not None
    assert tallowin._gil_held_while_matching() == 0  # read inside the search
    p.sub("x", text)
    assert tallowin._gil_held_while_matching() == 0
    # Two threads searching at once, each with its own answer.
    results = {}
    start = threading.Barrier(2)

    def worker(name, pattern, text):
        start.wait()
        results[name] = [m.span() for m in tallowin.compile(pattern).finditer(text)]
        results[name + " gil"] = tallowin._gil_held_while_matching()

    threads = [threading.Thread(target=worker, args=("a", r"a+", "baab" * 500)),
               threading.Thread(target=worker, args=("b", r"b", "baab" * 500))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results["a"]) == 500 and len(results["b"]) == 1000
    assert results["a gil"] == 0 and results["b gil"] == 0
