"""The built documentation site in a real browser, served on loopback.

Serves HTML_DIR on 127.0.0.1 (a port the system picks), then
  1. crawls every page reachable from the start page over HTTP: each
     internal link, image, stylesheet and script must be served, each
     fragment must name an element of its page, and no page may load
     anything from another host;
  2. opens the start page, a gallery example, an API page and the
     performance page in headless Chromium (the system's, through
     playwright), 1280 pixels wide: no console error, no uncaught
     exception, no failed request, no request off this machine, every image
     decoded and the content each page is for (the performance page: its
     charts); a screenshot of each goes to SCREENSHOT_DIR;
  3. then every page of the site at 1280 and at 800 pixels: no table, code
     block or picture cut off, no word of code (in a block or inline) nor
     of a table cell broken across two lines (prose may break a compound
     word after its hyphen, as 8-|bit; code and options never, as
     --|mapping), no cell's content running into its neighbour, and no
     table's first column squeezed: a key that fits on one line in a third
     of the table's room is on one line.
The browser and the server are stopped however the check ends.

usage: python browser_check.py HTML_DIR SCREENSHOT_DIR [CHROMIUM]
"""

import functools
import http.server
import sys
import threading
import urllib.error
import urllib.request
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import urldefrag, urljoin, urlsplit

# (page, what it must show: a CSS selector, a description)
PAGES = [
    ("index.html", "h1", "the start page"),
    ("auto_examples/plot_class_map.html", "img.sphx-glr-single-img", "a gallery example's figure"),
    ("python/api/qent.html", "[id='qent.window_features']", "the API entry of window_features"),
    ("performance.html", "figure img[src*='engine_speedup']", "the benchmarks' charts"),
]

# The page's tables, code blocks and pictures that are wider than the room
# they have, so that part of them hides behind a scrollbar (their content is
# wider than their box) or off the page.
CUT_OFF = """() => {
  const article = document.querySelector('article') || document.body;
  const right = document.documentElement.clientWidth;
  const cut = [];
  for (const e of article.querySelectorAll('pre, .highlight, .table-wrapper, table, img')) {
    const wide = e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > right;
    if (wide) cut.push(e.tagName.toLowerCase() + ': ' + (e.textContent || e.src || '').trim().slice(0, 60));
  }
  return cut;
}"""


# Where a page's text breaks where it must not (see the module's 3.).
# Each word (a run of characters without white space, within one block) of
# a code block, of inline code and of a table cell is measured as a range:
# laid out on more than one line, it was broken, and its characters are
# measured one by one to say where.  Two pieces of text are on one line when
# their boxes overlap vertically (code's smaller font included).  The page
# is measured once its fonts are in and it has been laid out.
WRAPPING = r"""async () => {
  await document.fonts.ready;
  await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
  const article = document.querySelector('article') || document.body;
  const found = [];
  const BLOCK = 'p, li, td, th, pre, div, dt, dd, h1, h2, h3, h4, caption, figcaption';
  const space = c => /\s/.test(c);
  function words(el) {
    const list = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let current = null, block = null;
    for (let n; (n = walker.nextNode());) {
      const here = n.parentElement.closest(BLOCK);
      if (here !== block) { current = null; block = here; }
      for (let i = 0; i < n.data.length; i++) {
        if (space(n.data[i])) { current = null; continue; }
        if (!current) { current = {start: [n, i], end: [n, i + 1], text: ''}; list.push(current); }
        current.end = [n, i + 1];
        current.text += n.data[i];
      }
    }
    return list;
  }
  const range = document.createRange();
  function lines(startNode, startOffset, endNode, endOffset) {
    range.setStart(startNode, startOffset);
    range.setEnd(endNode, endOffset);
    const found = [];
    for (const r of range.getClientRects()) {
      if (r.width === 0 || r.height === 0) continue;
      const line = found.find(l => r.top < l.bottom - 1 && r.bottom > l.top + 1);
      if (line) { line.top = Math.min(line.top, r.top); line.bottom = Math.max(line.bottom, r.bottom); }
      else found.push({top: r.top, bottom: r.bottom});
    }
    return found;
  }
  const wordLines = w => lines(w.start[0], w.start[1], w.end[0], w.end[1]);
  // The index in a broken word of its first character on a later line.
  function breakAt(word) {
    const walker = document.createTreeWalker(article, NodeFilter.SHOW_TEXT);
    walker.currentNode = word.start[0];
    let n = word.start[0], i = word.start[1], first = null, k = 0;
    while (n) {
      const end = n === word.end[0] ? word.end[1] : n.data.length;
      for (; i < end; i++, k++) {
        const here = lines(n, i, n, i + 1);
        if (!here.length) continue;
        if (first === null) first = here[0];
        else if (here[0].top >= first.bottom - 1) return k;
      }
      if (n === word.end[0]) break;
      n = walker.nextNode();
      i = 0;
    }
    return -1;
  }
  const seen = new Set();
  for (const el of article.querySelectorAll('pre, code, table.docutils td, table.docutils th')) {
    for (const w of words(el)) {
      if (wordLines(w).length < 2) continue;
      const at = breakAt(w);
      const code = w.start[0].parentElement.closest('code, pre, kbd, samp');
      const before = w.text[at - 1] || '', after = w.text[at] || '';
      if (!code && before === '-' && /\w/.test(w.text[at - 2] || '') && /\w/.test(after)) continue;
      const what = `${code ? 'code' : 'text'} broken inside a word: ` +
        JSON.stringify(w.text.slice(0, at) + '|' + w.text.slice(at));
      if (!seen.has(what)) { seen.add(what); found.push(what); }
    }
  }
  for (const cell of article.querySelectorAll('table.docutils td, table.docutils th')) {
    if (cell.scrollWidth > cell.clientWidth + 1)
      found.push(`a cell's content runs into its neighbour (${cell.scrollWidth} of ${cell.clientWidth} px): ` +
                 JSON.stringify(cell.textContent.trim().slice(0, 40)));
  }
  for (const table of article.querySelectorAll('table.docutils')) {
    const room = (table.closest('.table-wrapper') || table.parentElement).clientWidth;
    for (const row of table.rows) {
      const cell = row.cells[0];
      if (!cell || !cell.textContent.trim()) continue;
      const extents = [];
      for (const w of words(cell))
        for (const l of wordLines(w))
          if (!extents.some(e => l.top < e.bottom - 1 && l.bottom > e.top + 1)) extents.push(l);
      if (extents.length < 2) continue;
      // Its width on one line: a copy of its content without wrapping, out
      // of the flow.
      const probe = document.createElement('div');
      probe.style.cssText = 'position: absolute; visibility: hidden; white-space: nowrap; width: max-content';
      for (const c of cell.childNodes) probe.appendChild(c.cloneNode(true));
      for (const e of probe.querySelectorAll('*')) e.style.whiteSpace = 'nowrap';
      cell.appendChild(probe);
      const wide = probe.getBoundingClientRect().width;
      probe.remove();
      if (wide <= room / 3)
        found.push(`first column squeezed: ${JSON.stringify(cell.textContent.trim().slice(0, 40))} on ` +
                   `${extents.length} lines, ${Math.round(cell.clientWidth)} px wide; on one line ` +
                   `${Math.round(wide)} px of the table's ${room}`);
    }
  }
  return found;
}"""

# The widths every page is checked at: a desktop window, and one where the
# theme's side bars have folded away and the text has less room.
WIDTHS = (1280, 800)


class Links(HTMLParser):
    """The ids of a page and the URLs it refers to, by the tag that does."""

    def __init__(self):
        super().__init__()
        self.ids, self.refs = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("id", "name"):
            if attrs.get(key):
                self.ids.add(attrs[key])
        for key in ("href", "src"):
            if attrs.get(key):
                self.refs.append((tag, attrs[key]))
        if attrs.get("srcset"):
            self.refs += [(tag, part.split()[0]) for part in attrs["srcset"].split(",")]


def fetch(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.status, response.headers.get_content_type(), response.read()


def crawl(base):
    """Every page reachable from the start page; the problems found."""
    problems, pages, seen, queue = [], {}, set(), [urljoin(base, "index.html")]
    fragments = []
    while queue:
        url = queue.pop()
        if url in seen:
            continue
        seen.add(url)
        try:
            _, kind, body = fetch(url)
        except (urllib.error.URLError, OSError) as e:
            problems.append(f"{url}: {e}")
            continue
        if kind != "text/html":
            continue
        parser = Links()
        parser.feed(body.decode("utf-8"))
        pages[url] = parser.ids
        for tag, ref in parser.refs:
            if ref.startswith(("mailto:", "javascript:", "data:")):
                continue
            target = urljoin(url, ref)
            parts = urlsplit(target)
            if parts.netloc != urlsplit(base).netloc:
                # A link out of the site is a place to go, not something a
                # page loads; anything else from another host is.
                if tag != "a":
                    problems.append(f"{url}: <{tag}> loads {ref} from another host")
                continue
            page, fragment = urldefrag(target)
            if fragment:
                fragments.append((url, page, fragment))
            queue.append(page)
    for source, page, fragment in fragments:
        if page in pages and fragment not in pages[page]:
            problems.append(f"{source}: no element #{fragment} in {page}")
    return pages, problems


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    handler = functools.partial(Quiet, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def in_browser(base, screenshots, chromium, every_page):
    from playwright.sync_api import sync_playwright

    problems = []
    host = urlsplit(base).netloc
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        try:
            context = browser.new_context(viewport={"width": 1280, "height": 900})

            def only_here(route):
                if urlsplit(route.request.url).netloc == host:
                    route.continue_()
                else:
                    problems.append(f"request off this machine: {route.request.url}")
                    route.abort()

            context.route("**/*", only_here)
            for path, selector, what in PAGES:
                page = context.new_page()
                seen = []
                page.on("console", lambda m: m.type == "error" and seen.append(f"console: {m.text}"))
                page.on("pageerror", lambda e: seen.append(f"exception: {e}"))
                page.on("requestfailed",
                        lambda r: seen.append(f"failed request: {r.url} ({r.failure})"))
                page.on("response", lambda r: r.status >= 400 and seen.append(
                    f"status {r.status}: {r.url}"))
                response = page.goto(urljoin(base, path), wait_until="networkidle")
                if response is None or response.status != 200:
                    seen.append(f"status {response and response.status}")
                if page.locator(selector).count() == 0:
                    seen.append(f"no {what} ({selector})")
                broken = page.evaluate(
                    "Array.from(document.images)"
                    ".filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src)")
                seen += [f"image not shown: {src}" for src in broken]
                name = path.replace("/", "_").replace(".html", ".png")
                page.screenshot(path=str(screenshots / name), full_page=True)
                print(f"{path}: {page.title()!r}, {'ok' if not seen else 'problems'}; "
                      f"screenshot {screenshots / name}")
                problems += [f"{path}: {s}" for s in seen]
                page.close()
            # Every page of the site at each width (the window resized, the
            # page laid out anew): nothing cut off, nothing broken inside a
            # word, no column squeezed.
            page = context.new_page()
            for url in sorted(every_page):
                page.set_viewport_size({"width": WIDTHS[0], "height": 900})
                page.goto(url, wait_until="load")
                for width in WIDTHS:
                    page.set_viewport_size({"width": width, "height": 900})
                    where = f"{urlsplit(url).path} at {width} pixels"
                    problems += [f"{where}: {what}" for what in page.evaluate(WRAPPING)]
                    problems += [f"{where}: cut off: {what}" for what in page.evaluate(CUT_OFF)]
            page.close()
            print(f"every page at {' and '.join(map(str, WIDTHS))} pixels: checked")
        finally:
            browser.close()
    return problems


def main(html, screenshots, chromium="/usr/bin/chromium"):
    screenshots = Path(screenshots)
    screenshots.mkdir(parents=True, exist_ok=True)
    server = serve(html)
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}/"
        pages, problems = crawl(base)
        print(f"crawl: {len(pages)} pages, {len(problems)} problems")
        for path, _, _ in PAGES:
            if urljoin(base, path) not in pages:
                problems.append(f"{path} is not reachable from the start page")
        problems += in_browser(base, screenshots, chromium, pages)
    finally:
        server.shutdown()
        server.server_close()
    for p in problems:
        print(p)
    print(f"browser check: {'passed' if not problems else f'{len(problems)} problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
