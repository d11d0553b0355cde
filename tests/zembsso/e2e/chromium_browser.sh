#!/usr/bin/env bash
# The browser of the sign-on tests: bash chromium_browser.sh DIR URL
# Touches DIR/browser.started, runs headless Chromium on the URL (at most 60 seconds) with its
# profile in DIR/chromium, and touches DIR/browser.done once Chromium has ended: Chromium
# writes its profile after the page is served, so a test waits for the mark before it removes
# the folder.
set -u
dir=$1 url=$2
touch "$dir/browser.started"
timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$dir/chromium" \
  --ignore-certificate-errors --dump-dom "$url"
touch "$dir/browser.done"
