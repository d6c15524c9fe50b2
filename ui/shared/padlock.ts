// The padlock logo's shapes on a 32-unit grid, drawn inside an <svg viewBox="0 0 32 32"> by both the
// app's title bar and the reader page. The colours come from the theme (.logo-shackle, .logo-body),
// so the reader's light variant recolours it.
export const PADLOCK_SHAPES =
  '<defs><mask id="logo-keyhole">' +
  '<rect x="0" y="0" width="32" height="32" fill="#fff" />' +
  '<circle cx="16" cy="19" r="1.9" fill="#000" />' +
  '<rect x="15.1" y="19" width="1.8" height="4.4" rx="0.9" fill="#000" />' +
  '</mask></defs>' +
  '<path class="logo-shackle" d="M11.5 15 V12 A4.5 4.5 0 0 1 20.5 12 V15" />' +
  '<rect class="logo-body" x="8.5" y="14.5" width="15" height="11.5" rx="2.8" mask="url(#logo-keyhole)" />'
