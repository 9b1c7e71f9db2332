// The page's real-time media interfaces where the web engine lacks them. Installs nothing
// yet: the interfaces follow.
(() => {
  "use strict";
})();
