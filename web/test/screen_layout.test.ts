// Where the picture goes on the page.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { layoutScreen } from "../src/page/screen_layout";

describe("screen layout", () => {
  it("fits the picture to the stage, or shows it pixel for pixel", () => {
    const cases: [string, boolean, number, { w: number; h: number }, { cssW: number; cssH: number; backW: number; left: number; top: number }][] = [
      ["wide stage, scaled down", false, 1, { w: 800, h: 300 }, { cssW: 400, cssH: 300, backW: 400, left: 200, top: 0 }],
      ["phone, device pixels", false, 3, { w: 360, h: 640 }, { cssW: 360, cssH: 270, backW: 1080, left: 0, top: 185 }],
      ["scaled up", false, 1, { w: 1600, h: 1200 }, { cssW: 1600, cssH: 1200, backW: 1600, left: 0, top: 0 }],
      ["1:1 on a 2x screen", true, 2, { w: 100, h: 100 }, { cssW: 400, cssH: 300, backW: 800, left: 0, top: 0 }],
    ];
    for (const [name, oneToOne, dpr, stage, want] of cases) {
      const l = layoutScreen({ width: 800, height: 600 }, { width: stage.w, height: stage.h }, dpr, oneToOne);
      assert.deepEqual(
        { cssW: l.css.width, cssH: l.css.height, backW: l.backing.width, left: l.left, top: l.top },
        want,
        name,
      );
      assert.equal(l.scale, l.backing.width / 800, name);
    }
    assert.equal(layoutScreen({ width: 0, height: 0 }, { width: 10, height: 10 }, 1, false).backing.width, 0);
  });
});
