<%
' The verification image of the login page: a new code for each picture.
Dim code, vc
code = Server.RandomCode(4, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789")
Session("VerifyCode") = code
Set vc = Server.CreateObject("Quorvex.VerifyCode")
vc.FontSize = 20
vc.FontColor = &H7F3F1F
vc.WriteImage code
%>
