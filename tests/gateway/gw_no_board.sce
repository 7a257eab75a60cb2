// With no board present nothing is bound: board calls raise the board error
// with the text of 101, and the two functions that never raise one answer.
unbound = "Erreur : Echec de l''initialisation de la DLL";

calls = ["vtl_AInf(0, 0, 1)"; "vtl_AInf_Scan(0, 2, 1, 1000, 10)"; "vtl_AOutf(0, 0, 1.0)";
         "vtl_AOutf_Scan(0, 1000, [0 1; 2 3])"; "vtl_DIn(0, 0)"; "vtl_BIn(0, 0, 0)";
         "vtl_DOut(0, 0, 1)"; "vtl_BOut(0, 0, 0, 1)"];
for c = calls'
  fname = part(c, 1:strindex(c, "(") - 1);
  gw_check_error(c, gw_board_error(fname, unbound));
end
// A failed call leaves no result behind.
clear v;
execstr("v = vtl_DIn(0, 0)", "errcatch");
gw_check(~isdef("v"), "vtl_DIn assigned a result on failure");

// The status is the result, not an error.
gw_check_equal(vtl_TestParam(0, 99, 1), int16(101), "vtl_TestParam unbound");
gw_check_equal(vtl_TestParam(0, 0, 0), int16(101), "vtl_TestParam kind 0 unbound");

texts = [
  "0",     "Pas d''erreur"
  "101",   unbound
  "-35",   "Avertissement : timeout sur transfert I/O"
  "65501", "ERREUR Non Listee dans Vtltool.h"
  "213",   "erreur : Fonction non developpee"
  "201",   "Erreur : Probleme avec un Handle "
  "int16(51)", "Erreur : paramatre(s) invalide(s)"
];
for i = 1:size(texts, 1)
  execstr("got = vtl_get_Error_String(" + texts(i, 1) + ");");
  gw_check_equal(got, texts(i, 2), "vtl_get_Error_String(" + texts(i, 1) + ")");
end

// vtl_Reinit with no board: the failure line with the text of status 1, and 0.
[out, r] = gw_output_of("vtl_Reinit()");
gw_check_equal(r, 0, "vtl_Reinit result without boards");
gw_check_equal(out(1), "Reinitialising Vantrel''s boards...", "first Reinit line");
gw_check_equal(out(2), "FAILED to Reinitialising Vantrel''s boards : Erreur : Carte non initialisee", "failure line");
gw_check_equal(size(out, "*"), 2, "Reinit printed lines");
