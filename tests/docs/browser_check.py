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
     charts); a screenshot of each goes to SCREENSHOT_DIR; then every page
     of the site: no table, code block or picture cut off.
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
            # Every page of the site at that width: nothing cut off.
            page = context.new_page()
            for url in sorted(every_page):
                page.goto(url, wait_until="load")
                problems += [f"{urlsplit(url).path}: cut off at 1280 pixels: {what}"
                             for what in page.evaluate(CUT_OFF)]
            page.close()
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
