"""Code blocks that wrap only between words.

The site's code blocks wrap their long lines (``pre-wrap`` in qent.css)
rather than hide them behind a scrollbar, but a browser also breaks a line
after a hyphen or at a token's edge: ``ctest --test-dir build --`` on one
line and ``output-on-failure`` on the next.  Before a page is written, this
extension puts every run of characters without white space of each
``<pre>`` into one ``<span class="nw">``, which qent.css keeps on one line,
so that a block breaks only at its spaces.  It works on the page's HTML, so
it takes every block alike: Pygments' tokens, the gallery's linked names,
the scripts' output.  An element that holds white space (a string token
``"a b"``) is cut into one copy of it per run, so that the word spans nest
properly; a block whose markup it does not follow stays as it is.  The text,
and so what a copy gives, is unchanged.

(Inline code needs nothing of this: Sphinx already puts each of its words
in a ``<span class="pre">``.)
"""

import re

PRE = re.compile(r"(<pre\b[^>]*>)(.*?)(</pre>)", re.S)
MARKUP = re.compile(r"<(?P<close>/?)(?P<name>[a-zA-Z][\w-]*)(?P<attrs>[^>]*)>|(?P<text>[^<]+)")
SPACE = re.compile(r"(\s+)")


def parse(html):
    """The markup as a tree: text, or (start tag, name, children); None when
    a tag is not closed in order."""
    root = []
    stack = [("", None, root)]
    for m in MARKUP.finditer(html):
        if m["text"] is not None:
            stack[-1][2].append(m["text"])
        elif not m["close"]:
            element = (m.group(0), m["name"], [])
            stack[-1][2].append(element)
            stack.append(element)
        elif len(stack) > 1 and stack[-1][1] == m["name"]:
            stack.pop()
        else:
            return None
    if len(stack) != 1 or sum(len(m.group(0)) for m in MARKUP.finditer(html)) != len(html):
        return None
    return root


def pieces(nodes):
    """(html, is white space) of each run of the nodes' text, every element
    around a run written again around each run of it."""
    out = []
    for node in nodes:
        if isinstance(node, str):
            out += [(part, part.isspace()) for part in SPACE.split(node) if part]
        else:
            start, name, children = node
            inner = pieces(children)
            if not inner:
                out.append((f"{start}</{name}>", False))
            out += [(f"{start}{html}</{name}>", space) for html, space in inner]
    return out


def words_kept_whole(html):
    """The inside of a <pre> with each word in a ``nw`` span, or as it is."""
    tree = parse(html)
    if tree is None:
        return html
    out, word = [], []
    for part, space in pieces(tree):
        if space:
            if word:
                out.append('<span class="nw">' + "".join(word) + "</span>")
                word = []
            out.append(part)
        else:
            word.append(part)
    if word:
        out.append('<span class="nw">' + "".join(word) + "</span>")
    return "".join(out)


def keep_words_whole(app, pagename, templatename, context, doctree):
    if "body" in context:
        context["body"] = PRE.sub(lambda m: m[1] + words_kept_whole(m[2]) + m[3], context["body"])


def setup(app):
    app.connect("html-page-context", keep_words_whole)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
