// Argument checks of every gateway function, run with no board present:
// refused arguments raise their message, accepted ones reach libvantrel,
// which answers 101 ("no library bound").
unbound = "Erreur : Echec de l''initialisation de la DLL";

function check_accepted(code, fname)
  gw_check_error(code, gw_board_error(fname, unbound));
endfunction

// Board and channel through GetCheck__Numbers__Boards_Channel.
accepted = ["vtl_DIn(3.0, 0)"; "vtl_DIn(int16(3), 0)"; "vtl_DIn(0, int16(3))"; "vtl_DIn(65535, 0)";
            "vtl_DIn(0, 65535)"; "vtl_DIn(0, 0)"; "vtl_DIn(-0, 0)"];
for c = accepted', check_accepted(c, "vtl_DIn"); end

cases = [
  "vtl_DIn(3.5, 0)",          "vtl_DIn: Wrong type for input argument #1: integer expected."
  "vtl_DIn(0, 0.25)",         "vtl_DIn: Wrong type for input argument #2: integer expected."
  "vtl_DIn(0, %nan)",         "vtl_DIn: Wrong type for input argument #2: integer expected."
  "vtl_DIn(0, 2^31)",         "vtl_DIn: Wrong type for input argument #2: integer expected."
  "vtl_DIn(0, %inf)",         "vtl_DIn: Wrong type for input argument #2: integer expected."
  "vtl_DIn([1 2], 0)",        "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn([], 0)",           "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn(int32(3), 0)",     "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn(uint8(3), 0)",     "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn(int16([1 2]), 0)", "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn(""3"", 0)",        "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn(%t, 0)",           "vtl_DIn: Wrong size for input argument #1: integer expected."
  "vtl_DIn(0, 3+%i)",         "vtl_DIn: Wrong size for input argument #2: integer expected."
  "vtl_DIn(0, list(1))",      "vtl_DIn: Wrong size for input argument #2: integer expected."
  "vtl_DIn(65536, 0)",        "vtl_DIn: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_DIn(-1, 0)",           "vtl_DIn: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_DIn(-1, 3.5)",         "vtl_DIn: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_DIn(0, 65536)",        "vtl_DIn: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  "vtl_DIn(0, -1)",           "vtl_DIn: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  "vtl_DIn(0, -2^31)",        "vtl_DIn: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  // The other functions read board and channel the same way; their own arguments follow.
  "vtl_AInf(0, 3, 3)",        "vtl_AInf: Gain invalide ""3"" : doit être parmi [1;2;4;8]"
  "vtl_AInf(0, 3, 0)",        "vtl_AInf: Gain invalide ""0"" : doit être parmi [1;2;4;8]"
  "vtl_AInf(0, 3, -8)",       "vtl_AInf: Gain invalide ""-8"" : doit être parmi [1;2;4;8]"
  "vtl_AInf(0, 3, 2.5)",      "vtl_AInf: Wrong type for input argument #3: integer expected."
  "vtl_AInf(0, 65536, 1)",    "vtl_AInf: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  "vtl_AOutf(0, 0, ""1"")",   "vtl_AOutf: Wrong size for input argument #3: real expected."
  "vtl_AOutf(0, 0, [1 2])",   "vtl_AOutf: Wrong size for input argument #3: real expected."
  "vtl_AOutf(0, 0, int32(1))", "vtl_AOutf: Wrong size for input argument #3: real expected."
  "vtl_AOutf(0, 0, 1+%i)",    "vtl_AOutf: Wrong size for input argument #3: real expected."
  "vtl_AOutf(-1, 0, 1)",      "vtl_AOutf: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_BIn(0, 0, 1.5)",       "vtl_BIn: Wrong type for input argument #3: integer expected."
  "vtl_BIn(0, 0, [])",        "vtl_BIn: Wrong size for input argument #3: integer expected."
  "vtl_DOut(0, 0, [1 2])",    "vtl_DOut: Wrong size for input argument #3: integer expected."
  "vtl_DOut(0, 0.5, 1)",      "vtl_DOut: Wrong type for input argument #2: integer expected."
  "vtl_BOut(0, 0, 1, ""a"")", "vtl_BOut: Wrong size for input argument #4: integer expected."
  "vtl_BOut(0, 0, 0.5, 1)",   "vtl_BOut: Wrong type for input argument #3: integer expected."
  "vtl_TestParam(0, 1, 0.5)", "vtl_TestParam: Wrong type for input argument #3: integer expected."
  "vtl_TestParam(0, -1, 1)",  "vtl_TestParam: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  "vtl_get_Error_String(0.5)", "vtl_get_Error_String: Wrong type for input argument #1: integer expected."
  "vtl_get_Error_String(""0"")", "vtl_get_Error_String: Wrong size for input argument #1: integer expected."
  // vtl_AInf_Scan: board, channel count, gain, frequency, scan count, in this order.
  "vtl_AInf_Scan(-1, 1, 1, 1000, 10)",     "vtl_AInf_Scan: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_AInf_Scan(65536, 0, 3, -1, 0)",     "vtl_AInf_Scan: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_AInf_Scan(0, 0, 1, 1000, 10)",      "vtl_AInf_Scan: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  "vtl_AInf_Scan(0, 65536, 1, 1000, 10)",  "vtl_AInf_Scan: Invalid value for input argument #2: An _positive_ integer expected for a channel number."
  "vtl_AInf_Scan(0, 1.5, 1, 1000, 10)",    "vtl_AInf_Scan: Wrong type for input argument #2: integer expected."
  "vtl_AInf_Scan(0, 1, 16, 1000, 10)",     "vtl_AInf_Scan: Invalid value for input argument #3: Invalid Gain ""16"" : must be among [1;2;4;8]"
  "vtl_AInf_Scan(0, 1, 3, -1, 0)",         "vtl_AInf_Scan: Invalid value for input argument #3: Invalid Gain ""3"" : must be among [1;2;4;8]"
  "vtl_AInf_Scan(0, 1, 1, -1, 10)",        "vtl_AInf_Scan: Invalid value for input argument #4: An _positive_ integer expected for a frequence in hz."
  "vtl_AInf_Scan(0, 1, 1, [1 2], 10)",     "vtl_AInf_Scan: Wrong size for input argument #4: integer expected."
  "vtl_AInf_Scan(0, 1, 1, 1000, 0)",       "vtl_AInf_Scan: Invalid value for input argument #5: A not too big _positive_ integer expected for a quantity of acquisitions."
  "vtl_AInf_Scan(0, 1, 1, 1000, 65536)",   "vtl_AInf_Scan: Invalid value for input argument #5: A not too big _positive_ integer expected for a quantity of acquisitions."
  "vtl_AInf_Scan(0, 1, 1, 1000, int32(5))", "vtl_AInf_Scan: Wrong size for input argument #5: integer expected."
  // vtl_AOutf_Scan: board, frequency, then the matrix and its width before its height.
  "vtl_AOutf_Scan(-1, 1000, 1)",           "vtl_AOutf_Scan: Invalid value for input argument #1: An _positive_ integer expected for a board number."
  "vtl_AOutf_Scan(0, -1, 1)",              "vtl_AOutf_Scan: Invalid value for input argument #2: An _positive_ integer expected for a frequence in hz."
  "vtl_AOutf_Scan(0, 1000, zeros(3, 65535))", "vtl_AOutf_Scan: Wrong matrix width for input argument #3: Number of channel must be a not too big _positive_ integer."
  "vtl_AOutf_Scan(0, 1000, [])",           "vtl_AOutf_Scan: Wrong matrix width for input argument #3: Number of channel must be a not too big _positive_ integer."
  "vtl_AOutf_Scan(0, 1000, zeros(65535, 2))", "vtl_AOutf_Scan: Wrong matrix height for input argument #3: Number of restitutions must be a not too big _positive_ integer."
  "vtl_AOutf_Scan(0, 1000, [1 2; 3 4] + %i)", "vtl_AOutf_Scan: Wrong argument #3 type : matrix of double expected."
  "vtl_AOutf_Scan(0, 1000, ""abc"")",      "vtl_AOutf_Scan: Wrong argument #3 type : matrix of double expected."
  "vtl_AOutf_Scan(0, 1000, int16([1 2]))", "vtl_AOutf_Scan: Wrong argument #3 type : matrix of double expected."
  "vtl_AOutf_Scan(0, 1000, [%t %f])",      "vtl_AOutf_Scan: Wrong argument #3 type : matrix of double expected."
];
for i = 1:size(cases, 1)
  gw_check_error(cases(i, 1), cases(i, 2));
end

// Accepted values of each function reach the board call.
accepted = [
  "vtl_AInf(0, 3, 8)",                     "vtl_AInf"
  "vtl_AInf(int16(0), 3.0, int16(4))",     "vtl_AInf"
  "vtl_AInf_Scan(0, 1, 1, 0, 1)",          "vtl_AInf_Scan"
  "vtl_AInf_Scan(65535, 65535, 8, 1000, 1)", "vtl_AInf_Scan"
  "vtl_AInf_Scan(0, 1, 2, 1000, 65535)",   "vtl_AInf_Scan"
  "vtl_AOutf(0, 1, 2.5)",                  "vtl_AOutf"
  "vtl_AOutf(0, 1, int16(-2))",            "vtl_AOutf"
  "vtl_AOutf_Scan(0, 0, [1 2; 3 4])",      "vtl_AOutf_Scan"
  "vtl_AOutf_Scan(0, 1000, zeros(65534, 1))", "vtl_AOutf_Scan"
  "vtl_AOutf_Scan(0, 1000, zeros(1, 65534))", "vtl_AOutf_Scan"
  "vtl_BIn(0, 0, 9)",                      "vtl_BIn"
  "vtl_DOut(0, 0, 65536)",                 "vtl_DOut"
  "vtl_DOut(0, 0, -5)",                    "vtl_DOut"
  "vtl_BOut(0, 0, 1, 7)",                  "vtl_BOut"
];
for i = 1:size(accepted, 1)
  check_accepted(accepted(i, 1), accepted(i, 2));
end

// Wrong argument counts are refused by Scilab before any board call.
counts = ["vtl_AInf(0, 1)"; "vtl_AInf_Scan(0, 1, 1, 1000)"; "vtl_AOutf(0, 0)"; "vtl_AOutf_Scan(0, 1)";
          "vtl_DIn(0)"; "vtl_BIn(0, 0)"; "vtl_DOut(0, 0, 1, 2)"; "vtl_BOut(0, 0, 1)"; "vtl_TestParam(0, 1)";
          "vtl_get_Error_String()"; "vtl_Reinit(1)"; "[a, b] = vtl_DIn(0, 0)"; "[a, b] = vtl_get_Error_String(0)"];
for c = counts'
  ierr = execstr(c, "errcatch");
  msg = lasterror();
  gw_check(ierr <> 0, c + ": accepted");
  gw_check(strindex(msg, "Internal Board error") == [], c + ": reached the board call: " + msg);
end
