// The living orb: its appearance (role, finish, state) and where it looks. The program calls the three functions
// below; the page tells the program when it is ready.
(function () {
  "use strict";
  var base = "q0rv-orb://local/";
  var roles = { chief: 1, find: 1, build: 1, sell: 1 };
  var orb = document.getElementById("orb");
  var role = document.getElementById("role");
  var centre = 26;

  function texture(finish) {
    var name = finish === "center" || finish === "left" ? "orb-reference-" + finish + "-2026-10-22.png"
                                                         : "orb-reference-2026-10-22.png";
    return "url(" + base + "assets/orb-textures/" + name + ")";
  }

  window.updateComputerOrb = function (appearance) {
    appearance = appearance || {};
    var roleName = roles[appearance.role] ? appearance.role : "chief";
    var finish = window.orbFinish ? window.orbFinish(appearance.finish) : "";
    orb.style.backgroundImage = texture(finish);
    role.style.backgroundImage = "url(" + base + "assets/role-" + roleName + ".png)";
    document.body.setAttribute("data-state", String(appearance.state || ""));
    return true;
  };

  window.updateComputerOrbGaze = function (x, y) {
    // The role mark leans towards where the orb went, by a third of the way.
    role.style.left = (16 + (Number(x) - centre) / 3) + "px";
    role.style.top = (16 + (Number(y) - centre) / 3) + "px";
    return true;
  };

  window.clearComputerOrbGaze = function () {
    role.style.left = "16px";
    role.style.top = "16px";
  };
})();
